"""The vectors of a store: append-only segment files beside its SQLite file.

A store ``runs.sqlite`` keeps its vectors in the folder ``runs.sqlite-vectors/``,
in files ``segment-000001.bin``, ``segment-000002.bin``, ... Each file is the
raw little-endian values of case after case, every vector of a case one after
the other (float64, or complex128 as real and imaginary float64 pairs), with
nothing between them; SQLite holds where each case's block lies
(``vector_blocks``) and where each vector lies in its block
(``layout_vectors``), and its CRC-32C (``vector_blocks.crc32c``), which
every read and the open check compare. So the file is written with large
sequential writes and read with large reads, also without this package:
``numpy.fromfile(folder / file, dtype, count=length, offset=byte_offset)``.
Raw values rather than a container format such as Arrow IPC: they are the
bytes the simulators, numpy and the rawfile reader already hold, so writing
is the arrays' own buffers and reading needs no decoding, and a batch whose
vector lengths change from case to case (transient runs) needs no schema per
case.

Crash safety comes from the order of writing: a commit writes its cases'
blocks at the end of the segment first and only then commits the rows that
point at them, in one SQLite transaction. A host killed in between leaves
bytes beyond the last indexed block, which the next writer cuts off; a write
that fails (a full disk) is cut off at once and its rows never committed. The
index therefore never points at missing or partial data. Like the SQLite file
in its WAL mode with ``synchronous=NORMAL``, a segment is not flushed to the
disk at each commit: a finished case survives the host's death, not the
machine's power loss.

A segment is closed once it reaches SEGMENT_BYTES and the next one begun, so
that no file grows without bound. The writer reserves the disk blocks of a
segment in steps of RESERVE_BYTES ahead of its end (``fallocate`` keeping the
file's size): on ext4 and xfs the allocation block by block as a file grows
costs several times the copying itself. Closing gives back what was reserved
beyond the end.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import os
import pathlib
import re
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from ._native import crc32c

__all__ = ["SEGMENT_BYTES", "SegmentReader", "SegmentWriter", "segment_file_name", "segments_folder"]

SEGMENT_BYTES = 1 << 30
RESERVE_BYTES = 64 << 20
_FALLOC_FL_KEEP_SIZE = 1
# Buffers per system call at most (the kernel's IOV_MAX).
_WRITE_PIECES = 1024
_SEGMENT_NAME = re.compile(r"segment-(\d{6,})\.bin")
# Blocks of a read at most this far apart are read in one piece, the gap with them.
_READ_GAP_BYTES = 64 << 10
# A run of blocks read in one piece ends past this size, so that its checksums are
# computed while its bytes are still in the processor's cache.
_READ_RUN_BYTES = 1 << 20


def _load_fallocate() -> Any:
    try:
        function = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True).fallocate
    except (OSError, AttributeError):
        return None
    function.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64)
    function.restype = ctypes.c_int
    return function


_fallocate = _load_fallocate()


def _reserve(fd: int, offset: int, size: int) -> bool:
    """Reserves the disk blocks of a range without changing the file's size;
    False where the file system cannot (the writes then allocate them) or the
    disk is too full (the writes then say so)."""
    if _fallocate is None:
        return False
    return bool(_fallocate(fd, _FALLOC_FL_KEEP_SIZE, offset, size) == 0)


def segments_folder(store_path: pathlib.Path) -> pathlib.Path:
    """The folder of a store's segments, beside it."""
    return store_path.with_name(store_path.name + "-vectors")


def segment_file_name(segment_id: int) -> str:
    return f"segment-{segment_id:06d}.bin"


class SegmentWriter:
    """Appends case blocks to the newest segment of a store (one writer at a
    time: the store's writer lock covers the segments too).

    ``tail`` is the newest segment as the index knows it: (id, file name,
    the end of its last indexed block), or None for a store without one.
    ``append`` writes a block and says where it went; ``commit`` makes the
    writes the new committed state once their rows are committed, ``rollback``
    cuts the file back to the committed end. Opening cuts off what a killed
    writer left beyond the index, and removes segment files the index does not
    name (begun by a commit that never finished)."""

    def __init__(self, folder: pathlib.Path, tail: tuple[int, str, int] | None,
                 known_files: set[str]) -> None:
        self.folder = folder
        self._fd: int | None = None
        self._id, self._name, self._end = tail if tail is not None else (0, "", 0)
        self._committed = (self._id, self._name, self._end)
        self._new: list[tuple[int, str]] = []
        self._pieces: list[Any] = []
        self._piece_bytes = 0
        self._reserved = 0  # the open segment's blocks are reserved up to here
        if folder.is_dir():
            for entry in os.scandir(folder):
                if _SEGMENT_NAME.fullmatch(entry.name) and entry.name not in known_files:
                    os.unlink(entry.path)
        if self._name:
            self._open(self._name, create=False)
            # Also when the size is right: blocks a killed writer had reserved beyond it go back.
            os.ftruncate(self._fd_or_raise(), self._end)

    def _fd_or_raise(self) -> int:
        if self._fd is None:
            raise OSError("no segment is open")
        return self._fd

    def _open(self, name: str, *, create: bool) -> None:
        self._close_file()
        flags = os.O_RDWR | os.O_CLOEXEC | (os.O_CREAT | os.O_EXCL if create else 0)
        self._fd = os.open(self.folder / name, flags, 0o666)
        self._reserved = 0

    def _close_file(self) -> None:
        if self._fd is not None:
            if self._reserved > 0:
                # What was reserved beyond the end goes back to the file system.
                with contextlib.suppress(OSError):
                    os.ftruncate(self._fd, os.fstat(self._fd).st_size)
            os.close(self._fd)
            self._fd = None

    def append(self, buffers: Sequence[Any], size: int) -> tuple[int, str, int]:
        """Queues a block (the buffers, ``size`` bytes in all) behind the
        blocks before it; returns (segment id, file name, offset). The bytes
        are written by ``flush``, at the latest, and must stay unchanged until then."""
        if not self._name or (self._end > 0 and self._end + size > SEGMENT_BYTES):
            self.flush()
            self.folder.mkdir(parents=True, exist_ok=True)
            self._id += 1
            self._name = segment_file_name(self._id)
            self._open(self._name, create=True)
            self._end = 0
            self._new.append((self._id, self._name))
        offset = self._end
        self._pieces.extend(buffers)
        self._piece_bytes += size
        self._end += size
        return self._id, self._name, offset

    def new_segments(self) -> list[tuple[int, str]]:
        """The segments begun since the last commit: their rows go into the same transaction."""
        return list(self._new)

    def flush(self) -> None:
        """Writes the queued blocks at the end of the open segment; OSError when they
        cannot all be written (the caller rolls back)."""
        if not self._pieces:
            return
        fd = self._fd_or_raise()
        position = self._end - self._piece_bytes
        if self._end > self._reserved:
            start = max(self._reserved, position)
            step = max(min(RESERVE_BYTES, SEGMENT_BYTES - start), self._end - start)
            if _reserve(fd, start, step):
                self._reserved = start + step
        pieces = self._pieces
        self._pieces = []
        self._piece_bytes = 0
        first = 0
        while first < len(pieces):
            group = pieces[first:first + _WRITE_PIECES]
            written = os.pwritev(fd, group, position)
            position += written
            if written == sum([memoryview(piece).nbytes for piece in group]):
                first += len(group)
                continue
            # A short write (a disk filling up) goes on from where it stopped; the next
            # call then fails with the reason.
            for piece in group:
                view = memoryview(piece).cast("B")
                if written >= len(view):
                    written -= len(view)
                    first += 1
                else:
                    pieces[first] = view[written:]
                    break

    def commit(self) -> None:
        self.flush()
        self._committed = (self._id, self._name, self._end)
        self._new = []

    def rollback(self) -> None:
        """Forgets the writes since the last commit: the open segment is cut back
        to its committed end, and segments begun since are removed."""
        self._pieces = []
        self._piece_bytes = 0
        self._close_file()
        for _, name in self._new:
            with contextlib.suppress(OSError):
                os.unlink(self.folder / name)
        self._new = []
        self._id, self._name, self._end = self._committed
        if self._name:
            self._open(self._name, create=False)
            with contextlib.suppress(OSError):
                os.ftruncate(self._fd_or_raise(), self._end)

    def close(self) -> None:
        self._pieces = []
        self._close_file()


class SegmentReader:
    """Reads blocks of a store's segments into memory of their own, checking
    each against its CRC-32C. Reads, not mappings: a mapping of a file that is
    cut under it (a segment truncated by hand, a disk gone bad) kills its
    reader with SIGBUS at the first touch of a page beyond the new end, long
    after the read returned; a read meets the short file at once and says so.
    A page of cases shares one buffer per run of neighbouring blocks, which
    lives as long as an array made from it."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.folder = folder
        self._fds: dict[str, int] = {}

    def _fd(self, name: str) -> int:
        fd = self._fds.get(name)
        if fd is None:
            fd = self._fds[name] = os.open(self.folder / name, os.O_RDONLY | os.O_CLOEXEC)
        return fd

    def ranges(self, blocks: Sequence[tuple[str, int, int, int | None]]) -> Iterator[tuple[Any, int]]:
        """For each block (file name, offset, bytes, CRC-32C or None for a
        block stored without one): a read-only buffer and the block's offset
        in it. FileNotFoundError when a segment is missing, ValueError when it
        is shorter than the index says or a block's bytes do not match their
        checksum."""
        order = sorted(range(len(blocks)), key=lambda i: (blocks[i][0], blocks[i][1]))
        found: list[tuple[Any, int]] = [(b"", 0)] * len(blocks)
        run: list[int] = []
        for position, index in enumerate(order):
            run.append(index)
            following = order[position + 1] if position + 1 < len(order) else None
            name, offset, size, _ = blocks[index]
            run_start = blocks[run[0]][1]
            if following is not None and blocks[following][0] == name and \
                    blocks[following][1] - (offset + size) <= _READ_GAP_BYTES and \
                    offset + size - run_start < _READ_RUN_BYTES:
                continue
            self._read_run(blocks, run, found)
            run = []
        return iter(found)

    def _read_run(self, blocks: Sequence[tuple[str, int, int, int | None]], run: list[int],
                  found: list[tuple[Any, int]]) -> None:
        """Reads blocks of one segment that lie close together in one read."""
        name = blocks[run[0]][0]
        low = min(blocks[i][1] for i in run)
        high = max(blocks[i][1] + blocks[i][2] for i in run)
        buffer = np.empty(high - low, dtype=np.uint8)
        if high > low:
            fd = self._fd(name)
            done = 0
            while done < buffer.size:
                count = os.preadv(fd, [buffer[done:]], low + done)
                if count == 0:
                    raise ValueError(f"{name} is shorter than its index says ({high} bytes, it has {low + done})")
                done += count
        buffer.flags.writeable = False
        view = memoryview(buffer)
        for index in run:
            _, offset, size, expected = blocks[index]
            start = offset - low
            if expected is not None and crc32c(view[start:start + size]) != expected:
                raise ValueError(f"the {size} bytes at {offset} of {name} do not match their checksum")
            found[index] = (buffer, start)

    def close(self) -> None:
        for fd in self._fds.values():
            os.close(fd)
        self._fds = {}
