"""The durable store of a batch: one SQLite file and a folder of vector
segments beside it, both readable without this package.

Every finished case is committed as ``Batch.run`` receives it: one
transaction for the cases that arrived within 50 ms (at most 256), a few
statements per table and transaction whatever its size (``executemany``),
the runner's results read as they are (``Store.commit_finished``, no
``CaseResult`` per case). A case's vectors are one block of raw
little-endian values appended to a segment file
(``corvantide_batch._vector_segments``; the small blocks of one transaction
joined into one write, each with its own checksum); the block is written
before the rows that point at it commit, so the index never points at
missing or partial data. The database is in WAL mode with
``synchronous=NORMAL``: a committed case survives the host process being
killed (Ctrl-C, a crash, ``kill -9``); only a power loss or an
operating-system crash may lose the last commits.

One run writes to a store at a time (an ``flock`` on ``<store>.lock``, which
the kernel drops with its process and which ``WriterLock.holder`` reads to
tell a live run from a stopped one); readers need no lock, and each read of
several statements is one read transaction, so a reader sees whole cases
while a run writes. A store is checked before it is used
(``corvantide_batch._store_file``: its version, SQLite's quick_check, the
blocks' lengths, the segment files' sizes, every block's CRC-32C); a file
that is not a store, or a store of a newer version, is refused untouched;
``open_store`` reads without writing. The schema version is ``PRAGMA
user_version`` under ``PRAGMA application_id`` 0x43564E44 (``SCHEMA_VERSION``,
5). Older stores are read as they are and upgraded by their next writer: 1
(no version) gains the scalar names, 3 and older have their vectors moved
from SQLite into segments, 4 gets a checksum per block.

Tables (plain columns; JSON where a set of names varies by netlist):

``batches``
    one row per ``Batch.run``: ``id``, ``netlist_path``, ``netlist_sha256``
    (over the netlist and every file it includes), ``simulator``,
    ``simulator_version``, ``package_version``, ``created`` (ISO 8601, UTC),
    ``case_count``, ``meta`` (JSON: generator, seed, distributions, ...).
``batch_cases``
    the cases of each batch in order: ``batch_id``, ``case_index``,
    ``case_key``, ``corner`` (the corner's name, or NULL). A case skipped on
    resume points at the row of the run that computed it.
``cases``
    one row per distinct case (``case_key`` is unique; a rerun of a failed
    case replaces its row, keeping its ``id``; a stored success is never
    replaced by a failure): ``id``, ``case_key``, ``batch_id`` and
    ``case_index`` of the run that computed it, ``status`` (0 success),
    ``status_text``, ``message``, ``elapsed_seconds``, ``started`` and
    ``finished`` (ISO 8601, UTC; finished is when the result reached the
    store, started that minus the elapsed time), ``log`` (the simulator's
    output, kept for failed cases only), ``work_dir`` (kept folder or ""),
    ``parameters`` (JSON object name -> value; a library section is a string).
``plots``
    ``case_id``, ``plot_index``, ``name``, ``title``, ``scale``, ``complex``,
    ``truncated``.
``vector_segments``
    ``id``, ``file_name``: the segment files (``segment-000001.bin``, ...) in
    the folder ``<store>-vectors/``.
``vector_blocks``
    one row per case with vectors: ``case_id``, ``layout_id``,
    ``segment_id``, ``byte_offset`` and ``byte_count`` of the case's block
    in its segment, and ``crc32c`` (the block's CRC-32C; NULL only in a
    store from before the checksums, read as it is).
``vector_layouts``, ``layout_vectors``
    where each vector lies in its block: a layout (``id``, ``signature``) is
    shared by every case whose plots have the same vector names, types,
    dtypes and lengths (all the cases of an AC sweep); ``layout_vectors``
    has per layout and vector ``plot_index``, ``vector_index``, ``plot``,
    ``name``, ``key``, ``type``, ``dtype``, ``length``, ``byte_offset`` (in
    the block) and ``byte_count``.
``vectors`` (a view)
    one row per vector: ``case_id``, ``plot_index``, ``vector_index``,
    ``plot``, ``name``, ``key`` (the name in ``CaseResult.vectors``),
    ``type``, ``dtype`` ("float64" or "complex128"), ``length``, ``file``
    (the segment's file name), ``byte_offset`` (in that file) and
    ``byte_count``: ``numpy.fromfile(folder / file, dtype, count=length,
    offset=byte_offset)`` gives the array back.
``scalars``
    ``case_id``, ``name`` (the key), ``value``: every real one-point vector;
    NULL for NaN (SQLite has no NaN; a margin the simulator could not find),
    and NULL for a measure the case lacks (see ``missing_measures``).
``missing_measures``
    ``case_id``, ``name``, ``reason``: a netlist measure the case did not
    give, with the simulator's reason ("out of interval"); the case's status
    is its own.
``scalar_names``
    ``name``, ``point`` (1 when it came from a plot of one-point vectors
    only: an operating point's node voltages and branch currents).
``parameter_names``
    ``name``: every key that a case's ``parameters`` holds.
``case_scalars`` (a view)
    ``batch_id``, ``case_index``, ``name``, ``value``: every scalar of every case.
``case_table`` (a view)
    one row per case of every batch: ``batch_id``, ``case_index``,
    ``corner``, the case columns, one column per parameter and per scalar,
    at most CASE_TABLE_COLUMNS in all (the operating point's values are left
    out first; ``case_scalars`` has them).
    ``pandas.read_sql("SELECT * FROM case_table WHERE batch_id = 1", con)``
    gives the table ``Store.to_pandas`` gives, without the vectors.

Reading copies each page's blocks into memory of its own (at most
READ_PAGE_CASES cases and READ_PAGE_BYTES of vectors a page) and checks them
against their checksums: a block overwritten or a segment cut short is the
store's one-line ``StoreError``, never vectors of a success or a reader
killed by SIGBUS.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import math
import os
import pathlib
import sqlite3
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from ._native import case_json, crc32c, read_plot_fields
from ._output import replaced_atomically
from ._store_file import (APPLICATION_ID, SCHEMA_VERSION, StoreError, WriterLock, connect, probe, store_error,
                          store_version, verify)
from ._vector_segments import SegmentReader, SegmentWriter, segments_folder
from .case_records import CaseResult, StoredPlot, case_frame, vector_keys

if TYPE_CHECKING:
    import pandas

__all__ = ["Store", "StoreError", "open_store", "remove_store"]

SCHEMA = """
CREATE TABLE IF NOT EXISTS batches (
    id INTEGER PRIMARY KEY,
    netlist_path TEXT NOT NULL,
    netlist_sha256 TEXT NOT NULL,
    simulator TEXT NOT NULL,
    simulator_version TEXT NOT NULL,
    package_version TEXT NOT NULL,
    created TEXT NOT NULL,
    case_count INTEGER NOT NULL,
    meta TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS batch_cases (
    batch_id INTEGER NOT NULL REFERENCES batches(id),
    case_index INTEGER NOT NULL,
    case_key TEXT NOT NULL,
    corner TEXT,
    PRIMARY KEY (batch_id, case_index)
);
CREATE TABLE IF NOT EXISTS cases (
    id INTEGER PRIMARY KEY,
    case_key TEXT NOT NULL UNIQUE,
    batch_id INTEGER NOT NULL REFERENCES batches(id),
    case_index INTEGER NOT NULL,
    status INTEGER NOT NULL,
    status_text TEXT NOT NULL,
    message TEXT NOT NULL,
    elapsed_seconds REAL NOT NULL,
    started TEXT NOT NULL,
    finished TEXT NOT NULL,
    log TEXT NOT NULL,
    work_dir TEXT NOT NULL,
    parameters TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plots (
    case_id INTEGER NOT NULL REFERENCES cases(id),
    plot_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    title TEXT NOT NULL,
    scale TEXT NOT NULL,
    complex INTEGER NOT NULL,
    truncated INTEGER NOT NULL,
    PRIMARY KEY (case_id, plot_index)
);
CREATE TABLE IF NOT EXISTS vector_layouts (
    id INTEGER PRIMARY KEY,
    signature TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS layout_vectors (
    layout_id INTEGER NOT NULL REFERENCES vector_layouts(id),
    plot_index INTEGER NOT NULL,
    vector_index INTEGER NOT NULL,
    plot TEXT NOT NULL,
    name TEXT NOT NULL,
    key TEXT NOT NULL,
    type TEXT NOT NULL,
    dtype TEXT NOT NULL,
    length INTEGER NOT NULL,
    byte_offset INTEGER NOT NULL,
    byte_count INTEGER NOT NULL,
    PRIMARY KEY (layout_id, plot_index, vector_index)
);
CREATE TABLE IF NOT EXISTS vector_segments (
    id INTEGER PRIMARY KEY,
    file_name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS vector_blocks (
    case_id INTEGER PRIMARY KEY REFERENCES cases(id),
    layout_id INTEGER NOT NULL REFERENCES vector_layouts(id),
    segment_id INTEGER NOT NULL REFERENCES vector_segments(id),
    byte_offset INTEGER NOT NULL,
    byte_count INTEGER NOT NULL,
    crc32c INTEGER
);
CREATE TABLE IF NOT EXISTS scalars (
    case_id INTEGER NOT NULL REFERENCES cases(id),
    name TEXT NOT NULL,
    value REAL,
    PRIMARY KEY (case_id, name)
);
CREATE TABLE IF NOT EXISTS missing_measures (
    case_id INTEGER NOT NULL REFERENCES cases(id),
    name TEXT NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (case_id, name)
);
CREATE TABLE IF NOT EXISTS scalar_names (
    name TEXT PRIMARY KEY,
    point INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS parameter_names (
    name TEXT PRIMARY KEY
);
"""

# Where a store of version 3 or older keeps its vectors: one row per case in SQLite.
BLOB_TABLE = """
CREATE TABLE IF NOT EXISTS case_vectors (
    case_id INTEGER PRIMARY KEY REFERENCES cases(id),
    layout_id INTEGER NOT NULL REFERENCES vector_layouts(id),
    data BLOB NOT NULL
)
"""

CASE_SCALARS_VIEW = """
CREATE VIEW IF NOT EXISTS case_scalars AS
SELECT b.batch_id, b.case_index, s.name, s.value
FROM batch_cases b JOIN cases c ON c.case_key = b.case_key JOIN scalars s ON s.case_id = c.id
"""

# Columns of case_table at most (SQLite refuses a result of more than 2,000); the
# scalars that do not fit are in case_scalars, the operating point's values first.
CASE_TABLE_COLUMNS = 1000

VECTORS_VIEW = """
CREATE VIEW IF NOT EXISTS vectors AS
SELECT vb.case_id, lv.plot_index, lv.vector_index, lv.plot, lv.name, lv.key, lv.type, lv.dtype, lv.length,
       vs.file_name AS file, vb.byte_offset + lv.byte_offset AS byte_offset, lv.byte_count
FROM vector_blocks vb JOIN layout_vectors lv ON lv.layout_id = vb.layout_id
JOIN vector_segments vs ON vs.id = vb.segment_id
"""

# The vectors view of stores before the segments (version 3 and older, read as they are).
BLOB_VECTORS_VIEW = """
CREATE VIEW IF NOT EXISTS vectors AS
SELECT cv.case_id, lv.plot_index, lv.vector_index, lv.plot, lv.name, lv.key, lv.type, lv.dtype, lv.length,
       substr(cv.data, lv.byte_offset + 1, lv.byte_count) AS data
FROM case_vectors cv JOIN layout_vectors lv ON lv.layout_id = cv.layout_id
"""

# A case's vectors below this size are joined before they are written; larger ones are
# written from where they are.
SMALL_BLOCK_BYTES = 256 << 10
# Small blocks of one commit are joined into pieces of at most this size.
SMALL_GROUP_BYTES = 16 << 20

# Cases per page when reading many, and their vectors' bytes per page at most
# (at least one case a page): what iterating a batch holds at once.
READ_PAGE_CASES = 1000
READ_PAGE_BYTES = 64 << 20

# The writer merges the WAL into the database every this many pages (16 MiB of 4 KiB
# pages; SQLite's default is 1,000). A commit's rows land on pages all over the
# case_key index (the keys are hashes), so the same pages come back commit after
# commit; merging them less often writes each fewer times, and a commit waits less
# for the merge's writes and syncs.
WAL_CHECKPOINT_PAGES = 4096

# Layouts kept in memory per store: a batch has a few; a batch whose vector
# lengths differ from case to case (transient analyses) has one per case.
LAYOUT_CACHE_SIZE = 4096

_DTYPES = {"float64": np.dtype("<f8"), "complex128": np.dtype("<c16")}


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.UTC)


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _point_keys(plots: Sequence[Any]) -> set[str]:
    """The keys of a case's scalars that come from plots of one-point vectors
    only (an operating point's node voltages and branch currents)."""
    keys = vector_keys([(plot.name, tuple(plot.vectors)) for plot in plots])
    return {key for plot, plot_keys in zip(plots, keys)
            if plot.vectors and all(array.size == 1 for array in plot.vectors.values()) for key in plot_keys}


# A case's plots as read once: (a key of their layout, every vector in order, per
# plot (name, title, scale, complex, truncated), per vector its value when it is a
# real vector of one value or else None, and the bytes of every vector; the vectors
# need no conversion before they are stored exactly when that count is an int, and
# it is None otherwise).
_ReadPlots = tuple[Any, list[np.ndarray], list[tuple[str, str, str, int, int]], list[float | None], int | None]


def _read_plots(plots: Sequence[Any]) -> _ReadPlots:
    """Reads each field of each plot once (a compiled plot's fields cost a
    call each; the compiled part reads compiled plots of float64 and
    complex128 vectors in one call, and gives their key as bytes). The key
    here: per plot its name, vector names, their count and its types, per
    vector its dtype's code and shape. It names the layout of the case's block
    and which of its vectors are scalars; the two kinds of key never meet, so
    a layout read both ways is only looked up twice."""
    read = read_plot_fields(plots) if type(plots) is list else None
    if read is not None:
        return read
    signature: list[Any] = []
    arrays: list[np.ndarray] = []
    rows: list[tuple[str, str, str, int, int]] = []
    firsts: list[float | None] = []
    size = 0
    stored_as_is = True
    for plot in plots:
        name = plot.name
        vectors = plot.vectors
        rows.append((name, plot.title, plot.scale, int(plot.complex), int(plot.truncated)))
        signature.append(name)
        signature.extend(vectors)
        signature.append(len(vectors))
        signature.extend(plot.types.items())
        signature.append(None)
        for array in vectors.values():
            arrays.append(array)
            dtype = array.dtype
            signature.append(dtype.str)
            signature.append(array.shape)
            real = dtype.kind != "c"
            firsts.append(float(array[0]) if real and array.shape == (1,) else None)
            size += array.nbytes
            stored_as_is = (stored_as_is and array.ndim == 1 and array.flags.c_contiguous
                            and dtype == _DTYPES["float64" if real else "complex128"])
    return tuple(signature), arrays, rows, firsts, size if stored_as_is else None


class _GroupBlocks:
    """The vector blocks of one commit's cases, written together: the small
    ones joined into one piece for the whole group (one copy, one buffer for
    the write), each block's CRC-32C taken over its slice of it; a large one
    written from its own arrays."""

    def __init__(self) -> None:
        # Per case: (case id, layout id, its arrays, its bytes).
        self.cases: list[tuple[int, int, list[np.ndarray], int]] = []

    def add(self, case_id: int, layout_id: int, arrays: list[np.ndarray], size: int) -> None:
        self.cases.append((case_id, layout_id, arrays, size))

    def joined_rows(self) -> list[tuple[int, int, bytes]]:
        """(case id, layout id, the block's bytes) per case: the rows of an older store's table."""
        return [(case_id, layout_id, b"".join(arrays)) for case_id, layout_id, arrays, _ in self.cases]

    def write(self, segments: SegmentWriter) -> list[tuple[int, int, int, int, int, int]]:
        """Queues every block for the segment, in case order; the rows of ``vector_blocks``."""
        rows: list[tuple[int, int, int, int, int, int]] = []
        small: list[tuple[int, int, int]] = []  # (position in self.cases, start in the joined piece, bytes)
        small_bytes = 0
        small_arrays: list[np.ndarray] = []

        def write_small() -> None:
            nonlocal small_bytes
            if not small:
                return
            joined = memoryview(b"".join(small_arrays))
            segment_id, _, offset = segments.append([joined], small_bytes)
            for position, start, size in small:
                case_id, layout_id, _, _ = self.cases[position]
                rows.append((case_id, layout_id, segment_id, offset + start, size,
                             crc32c(joined[start:start + size])))
            small.clear()
            small_arrays.clear()
            small_bytes = 0

        for position, (case_id, layout_id, arrays, size) in enumerate(self.cases):
            if size < SMALL_BLOCK_BYTES and small_bytes + size <= SMALL_GROUP_BYTES:
                small.append((position, small_bytes, size))
                small_arrays.extend(arrays)
                small_bytes += size
                continue
            write_small()
            if size < SMALL_BLOCK_BYTES:
                small.append((position, 0, size))
                small_arrays.extend(arrays)
                small_bytes = size
                continue
            checksum = 0
            for array in arrays:
                checksum = crc32c(array, checksum)
            segment_id, _, offset = segments.append(arrays, size)
            rows.append((case_id, layout_id, segment_id, offset, size, checksum))
        write_small()
        return rows


def _json_text_function() -> Callable[[Any], str]:
    """``json.dumps`` with its default settings, for the flat parameter
    objects written once per case: the C encoder that ``dumps`` uses, made
    once rather than at every call (it then costs less than half as much).
    Without a circular check, which a flat object of numbers and names does
    not need."""
    make_encoder = getattr(json.encoder, "c_make_encoder", None)
    if make_encoder is None:  # an interpreter without the C accelerator
        return json.dumps
    encode = make_encoder(None, json.JSONEncoder().default, json.encoder.encode_basestring_ascii, None, ": ", ", ",
                          False, False, True)

    def text(value: Any) -> str:
        return "".join(encode(value, 0))

    return text


_json_text = _json_text_function()


def _has_column(connection: sqlite3.Connection, table: str, column: str) -> bool:
    return any(row[1] == column for row in connection.execute(f"PRAGMA table_info({table})"))


def _package_version() -> str:
    try:
        from importlib.metadata import version

        return version("corvantide")
    except Exception:  # not installed as a distribution (a source checkout)
        return ""


@dataclass(frozen=True)
class Summary:
    """Counts by status, and the wall time and rate of a batch's computed cases."""

    batch_id: int | None
    cases: int
    stored: int
    by_status: dict[str, int]
    wall_seconds: float
    cases_per_second: float
    # Measure name -> (cases of the batch that lack it, the reason the first of them gives).
    missing_measures: dict[str, tuple[int, str]] = field(default_factory=dict)

    @property
    def missing(self) -> int:
        """Cases of the batch with no row yet (an interrupted run)."""
        return self.cases - self.stored


class Store:
    """A batch store (see the module for its tables). ``Store(path)`` opens it
    to write, creating the file if needed and holding the store's writer lock
    until ``close``; ``Store(path, readonly=True)`` (what ``open_store(path)``
    gives) reads an existing one without writing to it. ``StoreError`` for a
    store that is damaged, not a store, newer, in use, full or read-only."""

    def __init__(self, path: str | os.PathLike[str], *, readonly: bool = False) -> None:
        self._tables: dict[str, bool] = {}
        self.path = pathlib.Path(path)
        self.readonly = readonly
        self._closed = False
        self._lock: WriterLock | None = None
        self._view_names: tuple[tuple[str, ...], tuple[str, ...]] | None = None
        self._scalar_names: set[str] = set()
        self._parameter_names: set[str] = set()
        # layout key of a case's plots (see _read_plots) -> (layout id, convert)
        self._layout_ids: dict[Any, tuple[int, bool]] = {}
        # the same layout key -> (position among the case's vectors, key) of each scalar
        self._scalar_slots: dict[Any, list[tuple[int, str]]] = {}
        # layout id -> per vector (plot_index, name, key, type, dtype, length, byte_offset)
        self._layout_slices: dict[int, list[tuple[Any, ...]]] = {}
        self.vectors_folder = segments_folder(self.path)
        self._segments: SegmentWriter | None = None
        self._segment_reader = SegmentReader(self.vectors_folder)
        try:
            if not readonly:
                self.path.parent.mkdir(parents=True, exist_ok=True)
                self._lock = WriterLock(self.path)
                self._lock.acquire()
            verify_now = True
            checking = probe(self.path) if readonly else None
            if checking is not None:
                try:
                    if store_version(checking, self.path, readonly=True) > 0:
                        verify(checking, self.path, readonly=True)
                    verify_now = False
                finally:
                    checking.close()
            connection = self._connection = connect(self.path, readonly=readonly)
            version = store_version(connection, self.path, readonly=readonly)
            verify_now = verify_now and version > 0
            if readonly:
                if self._needs_packing():
                    # An older store that this code reads only once converted: converted in memory.
                    memory = sqlite3.connect(":memory:", isolation_level=None, check_same_thread=False)
                    connection.backup(memory)
                    connection.close()
                    connection = self._connection = memory
                    self._upgrade(version)
            else:
                if verify_now:
                    verify(connection, self.path, readonly=False)
                    verify_now = False
                connection.execute("PRAGMA journal_mode=WAL")
                connection.execute("PRAGMA synchronous=NORMAL")
                connection.execute(f"PRAGMA wal_autocheckpoint={WAL_CHECKPOINT_PAGES}")
                connection.execute("PRAGMA busy_timeout=10000")
                self._segments = self._open_segments()
                if version < SCHEMA_VERSION:
                    self._upgrade(version)
                self._scalar_names = {name for (name,) in connection.execute("SELECT name FROM scalar_names")}
                self._parameter_names = {name for (name,) in connection.execute("SELECT name FROM parameter_names")}
            if verify_now:
                verify(connection, self.path, readonly=True)
        except (sqlite3.Error, OSError) as error:
            self.close()
            raise store_error(self.path, error, readonly=readonly) from None

    def _block_checksums(self) -> bool:
        """Whether the store keeps a checksum per block of vectors (from version 5)."""
        if "vector_blocks.crc32c" not in self._tables:
            self._tables["vector_blocks.crc32c"] = _has_column(self._connection, "vector_blocks", "crc32c")
        return self._tables["vector_blocks.crc32c"]

    def _has_table(self, name: str) -> bool:
        """Whether the store has the table (a store of an older version read as it is may not)."""
        if name not in self._tables:
            self._tables[name] = self._connection.execute(
                "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone() is not None
        return self._tables[name]

    def _needs_packing(self) -> bool:
        """Whether vectors are still in a table of one row per vector (a store from before they were packed)."""
        return self._connection.execute(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vectors'").fetchone() is not None

    def _open_segments(self) -> SegmentWriter:
        """The writer of the store's segments, at the end of the newest one the index names."""
        tail = None
        known: set[str] = set()
        if self._has_table("vector_segments"):
            known = {name for (name,) in self._connection.execute("SELECT file_name FROM vector_segments")}
            row = self._connection.execute(
                "SELECT s.id, s.file_name, (SELECT coalesce(max(b.byte_offset + b.byte_count), 0) FROM vector_blocks b"
                " WHERE b.segment_id = s.id) FROM vector_segments s ORDER BY s.id DESC LIMIT 1").fetchone()
            if row is not None:
                tail = (int(row[0]), str(row[1]), int(row[2]))
        return SegmentWriter(self.vectors_folder, tail, known)

    def _upgrade(self, version: int) -> None:
        """Brings a store of an older schema version (0: an empty database) to this one in one transaction.
        Read-only, an older store is converted in memory only, its vectors staying in SQLite."""
        pending: dict[Any, tuple[int, bool]] = {}
        with self._segments_committed(), self._transaction():
            for statement in SCHEMA.split(";"):
                if statement.strip():
                    self._connection.execute(statement)
            if self._segments is None:
                self._connection.execute(BLOB_TABLE)
            if self._needs_packing():
                self._pack_vector_table(pending)
            if self._segments is not None and not _has_column(self._connection, "vector_blocks", "crc32c"):
                self._add_block_checksums()
            if self._segments is not None and self._has_table("case_vectors"):
                self._move_blobs_to_segments()
            self._connection.execute("DROP VIEW IF EXISTS vectors")
            self._connection.execute(VECTORS_VIEW if self._segments is not None else BLOB_VECTORS_VIEW)
            self._connection.execute(CASE_SCALARS_VIEW)
            if version < 6:
                self._connection.execute(
                    "INSERT OR IGNORE INTO parameter_names (name)"
                    " SELECT DISTINCT j.key FROM cases, json_each(cases.parameters) AS j")
            if version < 2:
                self._connection.execute(
                    "INSERT OR IGNORE INTO scalar_names (name, point) SELECT name, 0 FROM scalars GROUP BY name")
                self._connection.execute(
                    "UPDATE scalar_names SET point = 1 WHERE name IN (SELECT lv.key FROM layout_vectors lv JOIN"
                    " (SELECT layout_id, plot_index FROM layout_vectors GROUP BY layout_id, plot_index"
                    " HAVING max(length) = 1) p ON p.layout_id = lv.layout_id AND p.plot_index = lv.plot_index)")
                self._refresh_view()
            self._connection.execute(f"PRAGMA application_id = {APPLICATION_ID}")
            self._connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        self._tables.clear()
        self._layout_ids.update(pending)

    @contextlib.contextmanager
    def _segments_committed(self) -> Iterator[None]:
        """Around a transaction that writes vectors: their bytes are in the
        segment before the rows that point at them commit, and cut off again
        when the transaction fails."""
        segments = self._segments
        try:
            yield
        except BaseException:
            if segments is not None:
                segments.rollback()
            raise
        if segments is not None:
            segments.commit()

    def _add_block_checksums(self) -> None:
        """Gives the blocks of a store from before the checksums (version 4) theirs, from the
        bytes the open check has just found complete."""
        self._connection.execute("ALTER TABLE vector_blocks ADD COLUMN crc32c INTEGER")
        located = self._connection.execute(
            "SELECT b.case_id, s.file_name, b.byte_offset, b.byte_count FROM vector_blocks b"
            " JOIN vector_segments s ON s.id = b.segment_id ORDER BY s.id, b.byte_offset").fetchall()
        buffers = self._segment_reader.ranges([(name, offset, size, None) for _, name, offset, size in located])
        self._connection.executemany("UPDATE vector_blocks SET crc32c = ? WHERE case_id = ?", [
            (crc32c(memoryview(buffer)[start:start + size]), case_id)
            for (case_id, _, _, size), (buffer, start) in zip(located, buffers)])

    def _move_blobs_to_segments(self) -> None:
        """Moves the vectors of a store from before the segments out of SQLite,
        case by case in the order of their ids, and drops the table they were in."""
        segments = self._segments
        assert segments is not None
        rows: list[tuple[Any, ...]] = []
        for case_id, layout_id, data in self._connection.execute(
                "SELECT case_id, layout_id, data FROM case_vectors ORDER BY case_id"):
            segment_id, _, offset = segments.append([data], len(data))
            rows.append((case_id, layout_id, segment_id, offset, len(data), crc32c(data)))
            if len(rows) >= 1024:
                segments.flush()
        segments.flush()
        self._connection.executemany("INSERT INTO vector_segments (id, file_name) VALUES (?, ?)",
                                     segments.new_segments())
        self._connection.executemany(
            "INSERT INTO vector_blocks (case_id, layout_id, segment_id, byte_offset, byte_count, crc32c)"
            " VALUES (?, ?, ?, ?, ?, ?)", rows)
        self._connection.execute("DROP VIEW IF EXISTS vectors")
        self._connection.execute("DROP TABLE case_vectors")

    # -- connection ---------------------------------------------------------------------------

    @property
    def connection(self) -> sqlite3.Connection:
        """The open SQLite connection (for queries of your own)."""
        return self._connection

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Closes the connection and gives up the store's writer lock; idempotent."""
        if not self._closed:
            self._closed = True
            connection = getattr(self, "_connection", None)
            if connection is not None:
                connection.close()
            if self._segments is not None:
                self._segments.close()
            self._segment_reader.close()
            if self._lock is not None:
                self._lock.release()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _transaction(self) -> _Transaction:
        return _Transaction(self._connection)

    @contextlib.contextmanager
    def _reading(self) -> Iterator[None]:
        """One read transaction around a read of several statements: they all
        see the store as one commit left it, so that a run writing meanwhile
        never shows a reader a case without its scalars or vectors. (Inside a
        transaction already, the reads are part of it.)"""
        connection = self._connection
        if connection.in_transaction:
            yield
            return
        connection.execute("BEGIN")
        try:
            yield
        finally:
            if connection.in_transaction:
                connection.execute("COMMIT")  # ends the read; nothing was written

    @contextlib.contextmanager
    def _writing(self) -> Iterator[None]:
        """Turns an error of a write into a StoreError of one line naming the store and the cause."""
        if self.readonly:
            raise StoreError(f"store {self.path} is open read-only; open it with Store(path) to write to it")
        try:
            yield
        except BaseException as error:
            self._view_names = None  # a view made in a write that rolled back is not there
            if isinstance(error, (sqlite3.Error, OSError)):
                raise store_error(self.path, error, readonly=False, writing=True) from error
            raise

    # -- writing (Batch.run) ------------------------------------------------------------------

    def begin_batch(self, *, netlist_path: str, netlist_sha256: str, simulator: str,
                    simulator_version: str, meta: Mapping[str, Any], keys: Sequence[str],
                    corners: Sequence[str] | None) -> int:
        """Records a run and its cases in order; returns the batch id."""
        with self._writing(), self._transaction():
            cursor = self._connection.execute(
                "INSERT INTO batches (netlist_path, netlist_sha256, simulator, simulator_version,"
                " package_version, created, case_count, meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (netlist_path, netlist_sha256, simulator, simulator_version, _package_version(),
                 _now().isoformat(), len(keys), json.dumps(dict(meta), default=str)))
            batch_id = int(cursor.lastrowid or 0)
            labels = corners if corners is not None else [None] * len(keys)
            self._connection.executemany(
                "INSERT INTO batch_cases (batch_id, case_index, case_key, corner) VALUES (?, ?, ?, ?)",
                ((batch_id, index, key, label) for index, (key, label) in enumerate(zip(keys, labels))))
        return batch_id

    def succeeded_keys(self, keys: Iterable[str]) -> set[str]:
        """Those of ``keys`` that have a successful row."""
        rows = self._connection.execute(
            "SELECT case_key FROM cases WHERE status = 0 AND case_key IN (SELECT value FROM json_each(?))",
            (json.dumps(list(keys)),))
        return {key for (key,) in rows}

    def commit(self, batch_id: int, results: Sequence[CaseResult], *, vectors: bool = True) -> None:
        """Stores finished cases in one transaction; a case whose key has a
        row already replaces it, keeping its id, unless that row is a success
        and the new one a failure: a stored success is never replaced by a
        failure (the case then reads as taken from the store). ``vectors=False``
        stores the cases' scalars but not their plots and vectors."""
        if not results:
            return
        with self._writing(), self._segments_committed():
            self._commit(batch_id, [(case.key, case.index, case.parameters, case, case.scalars) for case in results],
                         vectors)

    def commit_finished(self, batch_id: int, finished: Sequence[Any], keys: Sequence[str],
                        indices: Sequence[int], parameters: Sequence[Mapping[str, Any]], *,
                        vectors: bool = True) -> None:
        """``commit`` of cases as the runner hands them over, without a
        ``CaseResult`` each: ``finished[i]`` has the fields of
        ``corvantide_batch._native.CaseResult`` (``log``, ``work_dir``,
        ``plots`` and ``missing_measures`` may be absent), ``keys[i]`` is its
        resume key, ``indices[i]`` its position in the batch and
        ``parameters[i]`` its values. Its scalars are taken from its plots as
        ``CaseResult.scalars`` takes them."""
        if not finished:
            return
        with self._writing(), self._segments_committed():
            self._commit(batch_id, list(zip(keys, indices, parameters, finished, [None] * len(finished))), vectors)

    def _commit(self, batch_id: int, entries: list[tuple[str, int, Mapping[str, Any], Any, Any]],
                vectors: bool) -> None:
        """``entries``: per case (key, index, parameters, the record with the
        runner's fields, its scalars or None to take them from its plots)."""
        by_key = {entry[0]: entry for entry in entries}
        if len(by_key) != len(entries):  # the same case twice: the last one counts
            entries = list(by_key.values())
        # One clock reading per group: every case of it reached the store at this moment.
        finished = _now()
        finished_text = finished.isoformat()
        timedelta = datetime.timedelta
        dumps = json.dumps
        json_text = _json_text
        connection = self._connection
        with self._transaction():
            existing = {key: (case_id, status) for key, case_id, status in connection.execute(
                "SELECT case_key, id, status FROM cases WHERE case_key IN (SELECT value FROM json_each(?))",
                (dumps(list(by_key)),))}
            (next_id,) = connection.execute("SELECT coalesce(max(id), 0) + 1 FROM cases").fetchone()
            new_rows: list[tuple[Any, ...]] = []
            replaced_rows: list[tuple[Any, ...]] = []
            plot_rows: list[tuple[Any, ...]] = []
            blocks = _GroupBlocks()
            pending: dict[Any, tuple[int, bool]] = {}
            scalar_rows: list[tuple[Any, ...]] = []
            missing_rows: list[tuple[Any, ...]] = []
            known_scalars = self._scalar_names
            new_scalar_names: dict[str, int] = {}
            known_parameters = self._parameter_names
            new_parameter_names: set[str] = set()
            # The parameters' JSON texts, written by the compiled part where it writes them as json.dumps does.
            parameter_texts = case_json([entry[2] for entry in entries])
            for (key, index, parameters, case, scalars), parameter_text in zip(entries, parameter_texts):
                if not known_parameters.issuperset(parameters):
                    new_parameter_names.update(name for name in parameters if name not in known_parameters)
                status = case.status
                ok = status == 0
                case_id, stored_status = existing.get(key, (None, None))
                if stored_status == 0 and not ok:
                    continue
                plots = getattr(case, "plots", ())
                read = _read_plots(plots) if plots else None
                if scalars is None:
                    scalars = self._scalars_of(plots, read) if read is not None else {}
                elapsed = case.elapsed_seconds
                started = (finished - timedelta(seconds=elapsed if elapsed > 0.0 else 0.0)).isoformat()
                values = (batch_id, index, status, case.status_text, case.message, elapsed, started,
                          finished_text, "" if ok else getattr(case, "log", ""), getattr(case, "work_dir", ""),
                          parameter_text if parameter_text is not None else json_text(parameters))
                if case_id is None:
                    case_id = next_id
                    next_id += 1
                    new_rows.append((case_id, key) + values)
                else:
                    replaced_rows.append(values + (case_id,))
                if read is not None and vectors:
                    self._plot_rows(case_id, plots, read, plot_rows, blocks, pending)
                missing_measures = getattr(case, "missing_measures", None)
                if missing_measures:
                    # An empty (NULL) scalar, so that exports have the measure's column even
                    # when every case lacks it, and the reason beside it.
                    missing_rows.extend([(case_id, name, reason) for name, reason in missing_measures.items()])
                    scalars = {**scalars, **{name: None for name in missing_measures if name not in scalars}}
                if scalars:
                    scalar_rows.extend([(case_id, name, value) for name, value in scalars.items()])
                    if not known_scalars.issuperset(scalars):
                        points = _point_keys(plots)
                        for name in scalars:
                            if name not in known_scalars:
                                new_scalar_names.setdefault(name, int(name in points))
            if replaced_rows:
                connection.executemany(
                    "UPDATE cases SET batch_id = ?, case_index = ?, status = ?, status_text = ?, message = ?,"
                    " elapsed_seconds = ?, started = ?, finished = ?, log = ?, work_dir = ?, parameters = ?"
                    " WHERE id = ?", replaced_rows)
                ids = dumps([row[-1] for row in replaced_rows])
                for table in ("plots", "vector_blocks", "scalars", "missing_measures"):
                    connection.execute(f"DELETE FROM {table} WHERE case_id IN (SELECT value FROM json_each(?))",
                                       (ids,))
            connection.executemany(
                "INSERT INTO cases (id, case_key, batch_id, case_index, status, status_text, message,"
                " elapsed_seconds, started, finished, log, work_dir, parameters)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", new_rows)
            if plot_rows:
                connection.executemany(
                    "INSERT INTO plots (case_id, plot_index, name, title, scale, complex, truncated)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?)", plot_rows)
            self._insert_blocks(blocks)
            if scalar_rows:
                connection.executemany("INSERT INTO scalars (case_id, name, value) VALUES (?, ?, ?)", scalar_rows)
            if missing_rows:
                connection.executemany("INSERT INTO missing_measures (case_id, name, reason) VALUES (?, ?, ?)",
                                       missing_rows)
            if new_parameter_names:
                connection.executemany("INSERT OR IGNORE INTO parameter_names (name) VALUES (?)",
                                       [(name,) for name in sorted(new_parameter_names)])
            if new_scalar_names:
                connection.executemany("INSERT OR IGNORE INTO scalar_names (name, point) VALUES (?, ?)",
                                       new_scalar_names.items())
                self._refresh_view()
        # Layouts and names become known only once their rows are committed (a rolled back one is not there).
        self._remember_layouts(pending)
        known_scalars.update(new_scalar_names)
        known_parameters.update(new_parameter_names)

    def _scalars_of(self, plots: Sequence[Any], read: _ReadPlots) -> dict[str, Any]:
        """The case's scalars as ``case_records.merge_scalars`` gives them:
        which of its vectors are scalars, under which keys, is worked out once
        per layout (``read``'s layout key)."""
        layout_key, _, _, firsts, _ = read
        slots = self._scalar_slots.get(layout_key)
        if slots is None:
            # The scalars are the real vectors of one value: those whose value was read.
            keys = [key for plot_keys in vector_keys([(plot.name, tuple(plot.vectors)) for plot in plots])
                    for key in plot_keys]
            slots = [(position, key) for position, (key, first) in enumerate(zip(keys, firsts)) if first is not None]
            if len(self._scalar_slots) >= LAYOUT_CACHE_SIZE:
                self._scalar_slots.clear()
            self._scalar_slots[layout_key] = slots
        return {key: firsts[position] for position, key in slots}

    def _plot_rows(self, case_id: int, plots: Sequence[Any], read: _ReadPlots, plot_rows: list[tuple[Any, ...]],
                   blocks: _GroupBlocks, pending: dict[Any, tuple[int, bool]]) -> None:
        """The rows of a case's plots, and its block of vectors: the bytes of
        every vector one after the other, queued for the segment (or, in an
        older store converted in memory, joined), and the id of the layout
        that says where each one lies. The layout is worked out once per set
        of plot names, vector names, types, dtypes and shapes, which every case
        of a sweep shares. ``read``: ``_read_plots(plots)``."""
        layout_key, arrays, rows, _, size = read
        plot_rows.extend([(case_id, plot_index) + row for plot_index, row in enumerate(rows)])
        if not arrays:
            return
        known = self._layout_ids.get(layout_key) or pending.get(layout_key)
        if known is None:
            layout = (tuple([(plot.name, tuple(plot.vectors), tuple(plot.types.items())) for plot in plots]),
                      tuple([(array.dtype, array.shape) for array in arrays]))
            known = pending[layout_key] = self._layout_id(layout)
        layout_id, convert = known
        if convert or size is None:
            # Another type, byte order or layout: converted to float64 or complex128.
            arrays = [np.ascontiguousarray(array, dtype=_DTYPES["complex128" if array.dtype.kind == "c"
                                                                else "float64"]).reshape(-1)
                      for array in arrays]
            size = sum([array.nbytes for array in arrays])
        blocks.add(case_id, layout_id, arrays, size)

    def _insert_blocks(self, blocks: _GroupBlocks) -> None:
        """Writes the group's blocks to the segment, then their rows (in the caller's transaction)."""
        if not blocks.cases:
            return
        if self._segments is None:
            self._connection.executemany("INSERT INTO case_vectors (case_id, layout_id, data) VALUES (?, ?, ?)",
                                         blocks.joined_rows())
            return
        block_rows = blocks.write(self._segments)
        self._segments.flush()
        self._connection.executemany("INSERT INTO vector_segments (id, file_name) VALUES (?, ?)",
                                     self._segments.new_segments())
        self._connection.executemany(
            "INSERT INTO vector_blocks (case_id, layout_id, segment_id, byte_offset, byte_count, crc32c)"
            " VALUES (?, ?, ?, ?, ?, ?)", block_rows)

    def _layout_id(self, layout: tuple[Any, ...]) -> tuple[int, bool]:
        """The id of a layout's row, written now if the store has none (in the
        caller's transaction), and whether its arrays need converting first."""
        names, shapes = layout
        keys = vector_keys([(plot_name, vector_names) for plot_name, vector_names, _ in names])
        rows = []
        offset = 0
        convert = False
        shape_of = iter(shapes)
        for plot_index, ((plot_name, vector_names, types), plot_keys) in enumerate(zip(names, keys)):
            type_of = dict(types)
            for vector_index, (name, key) in enumerate(zip(vector_names, plot_keys)):
                dtype, shape = next(shape_of)
                stored = "complex128" if dtype.kind == "c" else "float64"
                convert = convert or dtype != _DTYPES[stored] or len(shape) != 1
                length = math.prod(shape)
                size = length * _DTYPES[stored].itemsize
                rows.append((plot_index, vector_index, plot_name, name, key, type_of.get(name, ""), stored, length,
                             offset, size))
                offset += size
        signature = json.dumps(rows, separators=(",", ":"))
        found = self._connection.execute("SELECT id FROM vector_layouts WHERE signature = ?", (signature,)).fetchone()
        if found is not None:
            return int(found[0]), convert
        cursor = self._connection.execute("INSERT INTO vector_layouts (signature) VALUES (?)", (signature,))
        layout_id = int(cursor.lastrowid or 0)
        self._connection.executemany(
            "INSERT INTO layout_vectors (layout_id, plot_index, vector_index, plot, name, key, type, dtype, length,"
            " byte_offset, byte_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [(layout_id,) + row for row in rows])
        return layout_id, convert

    def _remember_layouts(self, pending: dict[Any, tuple[int, bool]]) -> None:
        if len(self._layout_ids) + len(pending) > LAYOUT_CACHE_SIZE:
            self._layout_ids.clear()
        self._layout_ids.update(pending)

    def _pack_vector_table(self, pending: dict[Any, tuple[int, bool]]) -> None:
        """Converts the one-row-per-vector table of an older store into packed rows."""
        execute = self._connection.execute
        plots: dict[tuple[int, int], StoredPlot] = {}
        by_case: dict[int, list[StoredPlot]] = {}
        for case_id, plot_index, name, title, scale, complex_, truncated in execute(
                "SELECT case_id, plot_index, name, title, scale, complex, truncated FROM plots"
                " ORDER BY case_id, plot_index"):
            plot = plots[(case_id, plot_index)] = StoredPlot(name, title, scale, bool(complex_), bool(truncated),
                                                             {}, {})
            by_case.setdefault(case_id, []).append(plot)
        for case_id, plot_index, name, type_, dtype, data in execute(
                "SELECT case_id, plot_index, name, type, dtype, data FROM vectors"
                " ORDER BY case_id, plot_index, vector_index"):
            plot = plots.get((case_id, plot_index))
            if plot is None:  # a vector without its plot row: kept under a plot of no name
                plot = plots[(case_id, plot_index)] = StoredPlot("", "", "", False, False, {}, {})
                by_case.setdefault(case_id, []).append(plot)
            plot.vectors[name] = np.frombuffer(data, dtype=_DTYPES[dtype])
            plot.types[name] = type_
        blocks = _GroupBlocks()
        for case_id, case_plots in by_case.items():
            self._plot_rows(case_id, case_plots, _read_plots(case_plots), [], blocks, pending)
        self._insert_blocks(blocks)
        execute("DROP TABLE vectors")

    def _refresh_view(self) -> None:
        """(Re)creates ``case_table`` with a column per parameter and scalar name
        in the store, at most CASE_TABLE_COLUMNS in all: when there are more,
        the operating-point values (scalars of plots of one-point vectors) are
        left out first, then the scalars last in name order; ``case_scalars``
        has every one of them."""
        parameter_names = [name for (name,) in self._connection.execute(
            "SELECT name FROM parameter_names ORDER BY name")]
        taken = {"batch_id", "case_index", "corner", "case_key", "status", "status_text", "message",
                 "elapsed_seconds", "started", "finished", "work_dir"}
        room = max(0, CASE_TABLE_COLUMNS - len(taken) - len(parameter_names))
        scalar_names = sorted(name for (name,) in self._connection.execute(
            "SELECT name FROM scalar_names ORDER BY point, name LIMIT ?", (room,)))
        if self._view_names == (tuple(parameter_names), tuple(scalar_names)):
            return  # this store made the view with these names already
        columns = []
        for name in parameter_names[:CASE_TABLE_COLUMNS - len(taken)]:
            alias = name if name not in taken else "parameter:" + name
            taken.add(alias)
            path = '$."' + name.replace('"', '\\"') + '"'
            columns.append(f"json_extract(c.parameters, '{path.replace(chr(39), chr(39) * 2)}') AS {_quote(alias)}")
        for name in scalar_names:
            alias = name if name not in taken else "scalar:" + name
            taken.add(alias)
            columns.append(f"(SELECT s.value FROM scalars s WHERE s.case_id = c.id AND s.name = "
                           f"'{name.replace(chr(39), chr(39) * 2)}') AS {_quote(alias)}")
        extra = "".join(", " + column for column in columns)
        self._connection.execute("DROP VIEW IF EXISTS case_table")
        self._connection.execute(
            "CREATE VIEW case_table AS SELECT b.batch_id, b.case_index, b.corner, b.case_key, c.status,"
            " c.status_text, c.message, c.elapsed_seconds, c.started, c.finished, c.work_dir" + extra +
            " FROM batch_cases b JOIN cases c ON c.case_key = b.case_key")
        self._view_names = (tuple(parameter_names), tuple(scalar_names))

    def finish_batch(self) -> None:
        """Brings the ``case_table`` view up to date with the parameter and scalar names."""
        with self._writing(), self._transaction():
            self._refresh_view()

    # -- reading ------------------------------------------------------------------------------

    def latest_batch(self) -> int | None:
        """The id of the most recent run, ``None`` for an empty store."""
        row = self._connection.execute("SELECT max(id) FROM batches").fetchone()
        return None if row is None or row[0] is None else int(row[0])

    def batches(self) -> list[dict[str, Any]]:
        """Every run in the store, oldest first, with its meta decoded."""
        cursor = self._connection.execute("SELECT * FROM batches ORDER BY id")
        names = [description[0] for description in cursor.description]
        rows = [dict(zip(names, row)) for row in cursor]
        for row in rows:
            row["meta"] = json.loads(row["meta"])
        return rows

    def _batch(self, batch_id: int | None) -> int:
        chosen = self.latest_batch() if batch_id is None else batch_id
        if chosen is None:
            raise LookupError(f"the store {self.path} holds no batch")
        return chosen

    def case_count(self, batch_id: int | None = None) -> int:
        """The number of cases of a batch (the latest by default), stored or not."""
        chosen = self._batch(batch_id)
        row = self._connection.execute("SELECT case_count FROM batches WHERE id = ?", (chosen,)).fetchone()
        if row is None:
            raise LookupError(f"the store {self.path} has no batch {chosen}")
        return int(row[0])

    def cases(self, batch_id: int | None = None, *, vectors: bool = True, start: int = 0,
              stop: int | None = None, failed_only: bool = False) -> list[CaseResult]:
        """The stored cases ``start <= index < stop`` of a batch (the latest by
        default), in case order; a case without a row (an interrupted run) is
        left out. ``vectors=False`` leaves vectors and plots empty.
        ``from_store`` is set on cases that an earlier run computed."""
        chosen = self._batch(batch_id)
        query = ("SELECT b.case_index, b.corner, c.id, c.batch_id, c.case_key, c.status, c.status_text,"
                 " c.message, c.elapsed_seconds, c.log, c.work_dir, c.parameters"
                 " FROM batch_cases b JOIN cases c ON c.case_key = b.case_key"
                 " WHERE b.batch_id = ? AND b.case_index >= ? AND b.case_index < ?"
                 + (" AND c.status != 0" if failed_only else "") + " ORDER BY b.case_index")
        arguments = (chosen, start, stop if stop is not None else 2 ** 62)
        ids = ("SELECT c.id FROM batch_cases b JOIN cases c ON c.case_key = b.case_key"
               " WHERE b.batch_id = ? AND b.case_index >= ? AND b.case_index < ?"
               + (" AND c.status != 0" if failed_only else ""))
        with self._reading():
            return self._load(self._connection.execute(query, arguments), chosen, vectors, ids, arguments)

    def iter_cases(self, batch_id: int | None = None, *, vectors: bool = True, start: int = 0,
                   stop: int | None = None) -> Iterator[CaseResult]:
        """The stored cases of a batch like ``cases``, one at a time: read a page
        at a time (``page_end``), the page's buffers given back once the
        iteration has moved past it and no array of it is kept."""
        chosen = self._batch(batch_id)
        end = self.case_count(chosen) if stop is None else min(stop, self.case_count(chosen))
        while start < end:
            page_stop = self.page_end(chosen, start, end) if vectors else min(end, start + READ_PAGE_CASES)
            page = self.cases(chosen, vectors=vectors, start=start, stop=page_stop)
            page.reverse()
            while page:
                # Handed over and forgotten, so that the page's buffers go with its last case.
                yield page.pop()
            start = page_stop

    def page_end(self, batch_id: int, start: int, stop: int) -> int:
        """Where a page of cases that begins at ``start`` ends: at most
        READ_PAGE_CASES cases up to ``stop``, whose vectors take at most
        READ_PAGE_BYTES (one case, however large, at least)."""
        stop = min(stop, start + READ_PAGE_CASES)
        if self._has_table("vector_blocks"):
            sizes = "(SELECT vb.byte_count FROM vector_blocks vb WHERE vb.case_id = c.id)"
        elif self._has_table("case_vectors"):
            sizes = "(SELECT length(cv.data) FROM case_vectors cv WHERE cv.case_id = c.id)"
        else:
            return stop
        total = 0
        for index, size in self._connection.execute(
                f"SELECT b.case_index, coalesce({sizes}, 0) FROM batch_cases b JOIN cases c ON c.case_key = b.case_key"
                " WHERE b.batch_id = ? AND b.case_index >= ? AND b.case_index < ? ORDER BY b.case_index",
                (batch_id, start, stop)):
            total += size
            if total > READ_PAGE_BYTES and index > start:
                return int(index)
        return stop

    def cases_by_key(self, keys: Iterable[str], *, vectors: bool = True) -> dict[str, CaseResult]:
        """The stored rows of the given keys (index -1, from_store set)."""
        query = ("SELECT -1, NULL, c.id, c.batch_id, c.case_key, c.status, c.status_text, c.message,"
                 " c.elapsed_seconds, c.log, c.work_dir, c.parameters FROM cases c"
                 " WHERE c.case_key IN (SELECT value FROM json_each(?))")
        arguments = (json.dumps(list(keys)),)
        ids = "SELECT id FROM cases WHERE case_key IN (SELECT value FROM json_each(?))"
        with self._reading():
            loaded = self._load(self._connection.execute(query, arguments), None, vectors, ids, arguments)
        return {case.key: case for case in loaded}

    def _load(self, rows: Iterable[tuple[Any, ...]], batch_id: int | None, vectors: bool, ids: str,
              arguments: tuple[Any, ...]) -> list[CaseResult]:
        """Cases from rows of the cases table, with the scalars and vectors of
        the case ids that the query ``ids`` selects."""
        results: list[CaseResult] = []
        by_id: dict[int, list[CaseResult]] = {}
        for (index, corner, case_id, computed_by, key, status, status_text, message, elapsed, log, work_dir,
             parameters) in rows:
            case = CaseResult(index=index, status=status, status_text=status_text, message=message,
                              parameters=json.loads(parameters), elapsed_seconds=elapsed, log=log,
                              work_dir=work_dir, key=key, corner=corner, from_store=computed_by != batch_id)
            results.append(case)
            by_id.setdefault(case_id, []).append(case)
        if not by_id:
            return results
        execute = self._connection.execute
        if self._has_table("missing_measures"):
            for case_id, name, reason in execute(
                    f"SELECT case_id, name, reason FROM missing_measures WHERE case_id IN ({ids})", arguments):
                for case in by_id[case_id]:
                    case.missing_measures[name] = reason
        for case_id, name, value in execute(
                f"SELECT case_id, name, value FROM scalars WHERE case_id IN ({ids}) ORDER BY case_id, rowid",
                arguments):
            for case in by_id[case_id]:
                if value is None and name in case.missing_measures:
                    continue
                case.scalars[name] = math.nan if value is None else value
        if vectors:
            self._read_vectors(ids, arguments, by_id)
        return results

    def _read_vectors(self, ids: str, arguments: tuple[Any, ...], by_id: dict[int, list[CaseResult]]) -> None:
        execute = self._connection.execute
        plots: dict[tuple[int, int], StoredPlot] = {}
        for case_id, plot_index, name, title, scale, complex_, truncated in execute(
                "SELECT case_id, plot_index, name, title, scale, complex, truncated FROM plots"
                f" WHERE case_id IN ({ids}) ORDER BY case_id, plot_index", arguments):
            plot = StoredPlot(name=name, title=title, scale=scale, complex=bool(complex_),
                              truncated=bool(truncated), vectors={}, types={})
            plots[(case_id, plot_index)] = plot
            for case in by_id[case_id]:
                case.plots.append(plot)
        blocks: list[tuple[int, int, Any, int]] = []  # case id, layout id, buffer, offset in it
        if self._has_table("vector_blocks"):
            checksum = "b.crc32c" if self._block_checksums() else "NULL"
            located = execute(
                f"SELECT b.case_id, b.layout_id, s.file_name, b.byte_offset, b.byte_count, {checksum}"
                " FROM vector_blocks b JOIN vector_segments s ON s.id = b.segment_id"
                f" WHERE b.case_id IN ({ids}) ORDER BY b.case_id", arguments).fetchall()
            try:
                buffers = list(self._segment_reader.ranges([(name, offset, size, crc)
                                                            for _, _, name, offset, size, crc in located]))
            except (OSError, ValueError) as error:
                raise StoreError(f"store {self.path} is damaged (its vectors in {self.vectors_folder.name}/ are"
                                 f" missing, cut short or overwritten: {error}); restore the folder from a copy,"
                                 " or run the batch again into a new store") from None
            blocks.extend((case_id, layout_id, buffer, start)
                          for (case_id, layout_id, *_), (buffer, start) in zip(located, buffers))
        if self._has_table("case_vectors"):  # a store from before the segments, read as it is
            blocks.extend((case_id, layout_id, data, 0) for case_id, layout_id, data in execute(
                f"SELECT case_id, layout_id, data FROM case_vectors WHERE case_id IN ({ids}) ORDER BY case_id",
                arguments))
        frombuffer = np.frombuffer
        slices_of = self._layout_slices
        for case_id, layout_id, data, start in blocks:
            slices = slices_of.get(layout_id)
            if slices is None:
                slices = slices_of[layout_id] = [
                    (plot_index, name, key, type_, _DTYPES[dtype], length, offset)
                    for plot_index, name, key, type_, dtype, length, offset in execute(
                        "SELECT plot_index, name, key, type, dtype, length, byte_offset FROM layout_vectors"
                        " WHERE layout_id = ? ORDER BY plot_index, vector_index", (layout_id,))]
            cases = by_id[case_id]
            for plot_index, name, key, type_, dtype, length, offset in slices:
                array = frombuffer(data, dtype, length, start + offset)
                plot = plots[(case_id, plot_index)]
                plot.vectors[name] = array
                plot.types[name] = type_
                for case in cases:
                    case.vectors[key] = array

    def case(self, index: int, batch_id: int | None = None) -> CaseResult:
        """Case ``index`` of a batch (the latest by default), with its vectors."""
        found = self.cases(batch_id, start=index, stop=index + 1)
        if not found:
            raise KeyError(f"batch {self._batch(batch_id)} of {self.path} has no stored case {index}")
        return found[0]

    def failed_count(self, batch_id: int | None = None) -> int:
        """Cases of a batch that did not succeed or have no row yet."""
        chosen = self._batch(batch_id)
        (succeeded,) = self._connection.execute(
            "SELECT count(*) FROM batch_cases b JOIN cases c ON c.case_key = b.case_key"
            " WHERE b.batch_id = ? AND c.status = 0", (chosen,)).fetchone()
        return self.case_count(chosen) - int(succeeded)

    def to_pandas(self, vectors: bool = False, batch_id: int | None = None) -> pandas.DataFrame:
        """One row per stored case of a batch (the latest by default), indexed
        by the case index; the columns of ``corvantide_batch.results.case_frame``."""
        return case_frame(self.cases(batch_id, vectors=vectors), vectors=vectors)

    def to_parquet(self, path: str | os.PathLike[str], vectors: bool = False,
                   batch_id: int | None = None) -> None:
        """Writes ``to_pandas`` to a Parquet file (pyarrow). With ``vectors``,
        each vector is a list column; a complex vector is two list columns,
        ``"<key>.real"`` and ``"<key>.imag"``, since Parquet has no complex type."""
        import pyarrow
        import pyarrow.parquet

        cases = self.cases(batch_id, vectors=vectors)
        table = pyarrow.Table.from_pandas(case_frame(cases, vectors=False))
        if vectors:
            full = case_frame(cases, vectors=True)
            for name in full.columns[table.num_columns - 1:]:  # from_pandas adds the index as a column
                arrays = list(full[name])
                if any(isinstance(array, np.ndarray) and np.iscomplexobj(array) for array in arrays):
                    for part in ("real", "imag"):
                        values = [None if array is None else getattr(array, part) for array in arrays]
                        table = table.append_column(f"{name}.{part}", pyarrow.array(
                            values, type=pyarrow.list_(pyarrow.float64())))
                else:
                    table = table.append_column(name, pyarrow.array(arrays, type=pyarrow.list_(pyarrow.float64())))
        # Written beside the target and renamed over it: a failure leaves no partial file.
        with replaced_atomically(pathlib.Path(path)) as partial:
            pyarrow.parquet.write_table(table, str(partial))

    def summary(self, batch_id: int | None = None) -> Summary:
        """Counts by status of a batch's cases (the latest by default), and the
        wall time and rate of the cases computed in that run."""
        with self._reading():
            return self._summary(self._batch(batch_id))

    def _summary(self, chosen: int) -> Summary:
        count = self.case_count(chosen)
        by_status = dict(self._connection.execute(
            "SELECT c.status_text, count(*) FROM batch_cases b JOIN cases c ON c.case_key = b.case_key"
            " WHERE b.batch_id = ? GROUP BY c.status_text ORDER BY c.status_text", (chosen,)).fetchall())
        first, last, computed = self._connection.execute(
            "SELECT min(started), max(finished), count(*) FROM cases WHERE batch_id = ?", (chosen,)).fetchone()
        wall = 0.0
        if computed:
            wall = (datetime.datetime.fromisoformat(last) - datetime.datetime.fromisoformat(first)).total_seconds()
        rate = computed / wall if wall > 0 else 0.0
        missing: dict[str, tuple[int, str]] = {}
        if self._has_table("missing_measures"):
            for name, lacking, reason in self._connection.execute(
                    "SELECT m.name, count(*), min(m.reason) FROM batch_cases b JOIN cases c ON c.case_key = b.case_key"
                    " JOIN missing_measures m ON m.case_id = c.id WHERE b.batch_id = ? GROUP BY m.name ORDER BY m.name",
                    (chosen,)):
                missing[name] = (int(lacking), str(reason))
        return Summary(batch_id=chosen, cases=int(count), stored=sum(by_status.values()), by_status=by_status,
                       wall_seconds=wall, cases_per_second=rate, missing_measures=missing)


class _Transaction:
    """``BEGIN IMMEDIATE`` ... ``COMMIT``, rolled back on any exception."""

    def __init__(self, connection: sqlite3.Connection) -> None:
        self._connection = connection

    def __enter__(self) -> None:
        self._connection.execute("BEGIN IMMEDIATE")

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if kind is None:
            self._connection.execute("COMMIT")
        elif self._connection.in_transaction:
            # SQLite has rolled back itself after some errors (a full disk): then there is
            # nothing to roll back, and the error that matters is the one propagating.
            try:
                self._connection.execute("ROLLBACK")
            except sqlite3.Error:
                pass


def remove_store(path: str | os.PathLike[str]) -> None:
    """Removes a store: its SQLite file, the ``-wal`` and ``-shm`` files beside
    it and its folder of vector segments; a store that is not there is no
    error. StoreError while a run writes to it (its writer lock is taken
    first, so that no run loses its store under it)."""
    store_path = pathlib.Path(path)
    lock = WriterLock(store_path)
    lock.acquire()
    try:
        for suffix in ("", "-wal", "-shm"):
            store_path.with_name(store_path.name + suffix).unlink(missing_ok=True)
        folder = segments_folder(store_path)
        if folder.is_dir():
            for entry in os.scandir(folder):
                os.unlink(entry.path)
            folder.rmdir()
    except OSError as error:
        raise store_error(store_path, error, readonly=False, writing=True) from None
    finally:
        lock.release()


def open_store(path: str | os.PathLike[str], *, readonly: bool = True) -> Store:
    """Opens an existing store, read-only unless ``readonly=False`` (see
    ``Store``); ``FileNotFoundError`` when there is none."""
    if not pathlib.Path(path).is_file():
        raise FileNotFoundError(f"no batch store at {path}")
    return Store(path, readonly=readonly)
