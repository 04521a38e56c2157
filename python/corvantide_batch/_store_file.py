"""The file under a store: how it is opened, what it must be before it is
trusted, and the lock that gives it one writer at a time.

Everything a store checks about its file is here, so that a later file
beside the SQLite one (vector segments) adds its own checks in one place:

* ``connect``: read-write, or read-only without writing a byte (``mode=ro``;
  ``immutable=1`` on read-only media, where SQLite cannot make the ``-shm``
  file of a WAL database).
* ``store_version``: which version of the store's schema a file holds
  (``PRAGMA user_version``, under our ``PRAGMA application_id``), 0 for an
  empty database; a file of another program or of a newer version is
  refused before anything is written.
* ``verify``: SQLite's ``quick_check`` and a read-back of what resume and
  reading rely on (every case's block of vectors as long as its layout says,
  every segment file there and as long as the blocks in it need, and, for a
  writer, every block's bytes matching their CRC-32C; readers check the blocks
  they read).
* ``WriterLock``: an ``flock`` on ``<store>.lock``, which dies with its
  process (a ``kill -9`` leaves no stale lock), naming the owner's pid and
  host for a second run that is refused.
* ``store_error``: an SQLite error turned into one line that names the
  store and says what to do.
"""

from __future__ import annotations

import datetime
import errno
import fcntl
import os
import pathlib
import socket
import sqlite3
import time
import urllib.parse

from ._vector_segments import SegmentReader

__all__ = ["APPLICATION_ID", "SCHEMA_VERSION", "StoreError", "WriterLock", "connect", "probe", "store_error",
           "store_version", "verify"]

# The schema version this code writes. 1: the tables as first released (user_version 0,
# no application id); 2: application id, user_version, scalar_names, case_scalars, and a
# case_table view whose columns are capped; 3: missing_measures; 4: vectors in segment files
# beside the SQLite file (vector_segments, vector_blocks) instead of case_vectors; 5: a CRC-32C
# per block of vectors (vector_blocks.crc32c); 6: parameter_names, so that the case_table view
# is brought up to date without reading every case's parameters.
SCHEMA_VERSION = 6
# "CVND": marks an SQLite file as a corvantide store (PRAGMA application_id).
APPLICATION_ID = 0x43564E44
OUR_TABLES = frozenset({"batches", "batch_cases", "cases"})

_WRITE_ADVICE = "move it away and rerun, or pass another --store"
_READ_ADVICE = "restore it from a copy, or run the batch again into a new store"


class StoreError(sqlite3.DatabaseError):
    """A store that cannot be used as asked: damaged, not a store, of a newer
    version, in use by another run, full, or read-only. The message is one
    line that names the file, the cause and what to do."""


def _uri(path: pathlib.Path, **options: str) -> str:
    query = "&".join(f"{key}={value}" for key, value in options.items())
    return "file:" + urllib.parse.quote(str(path.absolute())) + "?" + query


def connect(path: pathlib.Path, *, readonly: bool) -> sqlite3.Connection:
    """An SQLite connection to ``path`` in autocommit mode; read-only ones never write."""
    if not readonly:
        return sqlite3.connect(str(path), isolation_level=None, check_same_thread=False)
    connection = sqlite3.connect(_uri(path, mode="ro"), uri=True, isolation_level=None, check_same_thread=False)
    try:
        connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        # A reader may meet a writer's checkpoint or schema change for a moment: it waits, not fails.
        connection.execute("PRAGMA busy_timeout=10000")
        return connection
    except sqlite3.OperationalError as error:
        connection.close()
        if getattr(error, "sqlite_errorname", "") != "SQLITE_CANTOPEN":
            raise
    # A WAL database on read-only media: SQLite cannot make its -shm file. Opened immutable it
    # reads the main file alone, which holds everything unless a -wal has changes not merged yet.
    wal = path.with_name(path.name + "-wal")
    if wal.exists() and wal.stat().st_size > 0:
        raise StoreError(f"store {path} cannot be read here: {wal.name} holds changes not merged into it yet and "
                         "the folder is read-only; copy both files to a writable folder and read the copy")
    return sqlite3.connect(_uri(path, mode="ro", immutable="1"), uri=True, isolation_level=None,
                           check_same_thread=False)


def probe(path: pathlib.Path) -> sqlite3.Connection | None:
    """A read-only connection that makes no file at all (``immutable=1``), for
    checking a store before reading it, when no writer has it open (there is
    no ``-wal`` file): a WAL database opened ``mode=ro`` gets ``-wal`` and
    ``-shm`` files beside it, which a file refused as damaged, foreign or newer
    should not. None when a ``-wal`` is there."""
    if path.with_name(path.name + "-wal").exists():
        return None
    return sqlite3.connect(_uri(path, mode="ro", immutable="1"), uri=True, isolation_level=None,
                           check_same_thread=False)


def _tables(connection: sqlite3.Connection) -> set[str]:
    return {name for (name,) in connection.execute(
        "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")}


def store_version(connection: sqlite3.Connection, path: pathlib.Path, *, readonly: bool) -> int:
    """The schema version of the store in ``connection``: 0 for an empty
    database (a new store), 1 for a store of our tables written before stores
    had a version. StoreError for a file that is not a store or is newer."""
    tables = _tables(connection)
    (application_id,) = connection.execute("PRAGMA application_id").fetchone()
    (user_version,) = connection.execute("PRAGMA user_version").fetchone()
    advice = "" if readonly else "; pass another --store"
    if application_id == APPLICATION_ID:
        if user_version > SCHEMA_VERSION:
            raise StoreError(f"store {path} was written by a newer corvantide (store version {user_version}; this "
                             f"one knows versions up to {SCHEMA_VERSION}); upgrade corvantide to use it"
                             + ("" if readonly else ", or pass another --store"))
        return int(user_version)
    if application_id == 0 and user_version == 0:
        if not tables:
            if readonly:
                empty = path.stat().st_size == 0
                raise StoreError(f"{path} is not a corvantide store ("
                                 + ("an empty file" if empty else "an SQLite database with no tables") + ")")
            return 0
        if OUR_TABLES <= tables:
            return 1
    what = (f"an SQLite database of another program (application id {application_id:#x})" if application_id
            else "an SQLite database with the tables " + ", ".join(sorted(tables)) if tables
            else f"an SQLite database of version {user_version}")
    raise StoreError(f"{path} is not a corvantide store ({what}); it is left as it is{advice}")


def verify(connection: sqlite3.Connection, path: pathlib.Path, *, readonly: bool) -> None:
    """StoreError unless SQLite finds the file sound and every case's row of
    vectors is as long as its layout says (what resume and reading rely on).
    For a writer, also every block's bytes against their checksum, since a run
    resumes from what the store holds; a reader checks the blocks it reads as it
    reads them, so that opening a store to show or export its scalars does not
    read every vector first."""
    rows = connection.execute("PRAGMA quick_check").fetchall()
    if rows != [("ok",)]:
        # Each row is a problem; the first may carry a "*** in database main ***" line first.
        problems = [line.strip() for (text,) in rows for line in str(text).splitlines()
                    if line.strip() and not line.startswith("***")] or ["integrity check failed"]
        more = f" and {len(problems) - 1} more problems" if len(problems) > 1 else ""
        raise damaged(path, problems[0] + more, readonly=readonly)
    tables = _tables(connection)
    if {"case_vectors", "layout_vectors"} <= tables:  # vectors in SQLite (version 3 and older)
        (bad,) = connection.execute(
            "SELECT count(*) FROM case_vectors cv LEFT JOIN (SELECT layout_id, sum(byte_count) AS size"
            " FROM layout_vectors GROUP BY layout_id) l ON l.layout_id = cv.layout_id"
            " WHERE l.size IS NULL OR length(cv.data) != l.size").fetchone()
        if bad:
            raise damaged(path, f"{bad} cases have vectors that do not match their layout", readonly=readonly)
    if {"vector_blocks", "vector_segments", "layout_vectors"} <= tables:
        (bad,) = connection.execute(
            "SELECT count(*) FROM vector_blocks b LEFT JOIN (SELECT layout_id, sum(byte_count) AS size"
            " FROM layout_vectors GROUP BY layout_id) l ON l.layout_id = b.layout_id"
            " LEFT JOIN vector_segments s ON s.id = b.segment_id"
            " WHERE l.size IS NULL OR b.byte_count != l.size OR s.id IS NULL").fetchone()
        if bad:
            raise damaged(path, f"{bad} cases have vectors that do not match their layout", readonly=readonly)
        folder = path.with_name(path.name + "-vectors")
        for name, end in connection.execute(
                "SELECT s.file_name, max(b.byte_offset + b.byte_count) FROM vector_segments s"
                " JOIN vector_blocks b ON b.segment_id = s.id GROUP BY s.id ORDER BY s.id"):
            try:
                size = os.stat(folder / name).st_size
            except FileNotFoundError:
                raise damaged(path, f"its vectors file {folder.name}/{name} is missing; a store is its file and"
                                    f" the folder {folder.name} beside it", readonly=readonly) from None
            if size < end:
                raise damaged(path, f"its vectors file {folder.name}/{name} is cut short ({size} of {end} bytes)",
                              readonly=readonly)
        if not readonly and any(row[1] == "crc32c" for row in connection.execute("PRAGMA table_info(vector_blocks)")):
            _verify_checksums(connection, path, folder, readonly=readonly)


# The open check reads the blocks in groups of about this many bytes.
_CHECK_GROUP_BYTES = 64 << 20


def _verify_checksums(connection: sqlite3.Connection, path: pathlib.Path, folder: pathlib.Path, *,
                      readonly: bool) -> None:
    """Every block of vectors read back and compared with its CRC-32C: bytes
    overwritten inside a segment (a bad disk, a stray write) would otherwise
    read as vectors of a successful case, and be resumed from."""
    reader = SegmentReader(folder)
    try:
        group: list[tuple[str, int, int, int | None]] = []
        group_bytes = 0
        rows = connection.execute(
            "SELECT s.file_name, b.byte_offset, b.byte_count, b.crc32c FROM vector_blocks b"
            " JOIN vector_segments s ON s.id = b.segment_id ORDER BY s.id, b.byte_offset")
        for row in rows:
            group.append(row)
            group_bytes += row[2]
            if group_bytes >= _CHECK_GROUP_BYTES:
                _check_group(reader, group, path, folder, readonly=readonly)
                group, group_bytes = [], 0
        _check_group(reader, group, path, folder, readonly=readonly)
    finally:
        reader.close()


def _check_group(reader: SegmentReader, group: list[tuple[str, int, int, int | None]], path: pathlib.Path,
                 folder: pathlib.Path, *, readonly: bool) -> None:
    try:
        for _ in reader.ranges(group):
            pass
    except ValueError as error:
        raise damaged(path, f"its vectors in {folder.name}/ were overwritten: {error}", readonly=readonly) from None


def damaged(path: pathlib.Path, reason: str, *, readonly: bool) -> StoreError:
    return StoreError(f"store {path} is damaged ({reason}); {_READ_ADVICE if readonly else _WRITE_ADVICE}")


def _has_sqlite_header(path: pathlib.Path) -> bool:
    try:
        with open(path, "rb") as file:
            return file.read(16) == b"SQLite format 3\0"
    except OSError:
        return False


def store_error(path: pathlib.Path, error: BaseException, *, readonly: bool, writing: bool = False) -> StoreError:
    """One line for an SQLite or OS error met while opening, reading or writing the store."""
    if isinstance(error, StoreError):
        return error
    name = str(getattr(error, "sqlite_errorname", ""))
    text = str(error) if not isinstance(error, OSError) or not error.strerror else error.strerror
    code = getattr(error, "errno", None)
    if name == "SQLITE_FULL" or code in (errno.ENOSPC, errno.EDQUOT):
        # The same words whether SQLite or a vector segment met the full disk first.
        reason = "the disk quota is exceeded" if code == errno.EDQUOT else "the disk is full"
        return StoreError(f"cannot write to store {path} ({reason}); the cases finished before are kept: make room "
                          "and run the same command again to resume")
    if name == "SQLITE_NOTADB":
        if not _has_sqlite_header(path):
            return StoreError(f"{path} is not a corvantide store (no SQLite header: another kind of file, or a store "
                              "whose first bytes were overwritten); it is left as it is"
                              + ("" if readonly else "; pass another --store"))
        return StoreError(f"store {path} is damaged or not a store ({text}); "
                          f"{_READ_ADVICE if readonly else _WRITE_ADVICE}")
    if name.startswith("SQLITE_CORRUPT"):
        return damaged(path, text, readonly=readonly)
    if name.startswith("SQLITE_READONLY") or code in (errno.EROFS, errno.EACCES, errno.EPERM):
        return StoreError(f"cannot write to store {path} ({text}); pass --store a file in a writable folder")
    if name.startswith("SQLITE_BUSY") or name.startswith("SQLITE_LOCKED"):
        return StoreError(f"store {path} is busy ({text}); another program holds it: wait for it, or pass another"
                          " --store")
    if writing:
        return StoreError(f"cannot write to store {path} ({text}); the cases finished before are kept: run the "
                          "same command again to resume")
    return StoreError(f"cannot open store {path} ({text})" + ("" if readonly else "; pass another --store"))


# A reader's probe (WriterLock.holder) holds a shared lock for microseconds; a run that
# meets it tries again for this long before it reports the store as in use.
_PROBE_GRACE_SECONDS = 0.25


def _lock_exclusive(fd: int) -> None:
    """flock(LOCK_EX | LOCK_NB), waiting out a reader's momentary probe; BlockingIOError
    when another run holds the lock."""
    deadline = time.monotonic() + _PROBE_GRACE_SECONDS
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.005)


class WriterLock:
    """The store's one-writer lock: an exclusive ``flock`` on ``<store>.lock``
    that holds the owner's pid, host and start time. The kernel drops it when
    the process ends however it ends; the file is removed on release.

    A file system without ``flock`` (ENOLCK, EOPNOTSUPP) runs without the lock."""

    def __init__(self, store_path: pathlib.Path) -> None:
        self.store_path = store_path
        self.path = store_path.with_name(store_path.name + ".lock")
        self._fd: int | None = None

    def acquire(self) -> None:
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            except OSError as error:
                raise store_error(self.store_path, error, readonly=False) from None
            try:
                _lock_exclusive(fd)
            except BlockingIOError:
                owner = os.pread(fd, 400, 0).decode(errors="replace").strip() or "its pid not written yet"
                os.close(fd)
                raise StoreError(f"store {self.store_path} is in use by another run ({owner}); wait for it to end, "
                                 "or pass another --store") from None
            except OSError as error:
                if error.errno in (errno.ENOLCK, errno.EOPNOTSUPP):
                    self._fd = fd
                    return
                os.close(fd)
                raise store_error(self.store_path, error, readonly=False) from None
            # The previous owner may have removed the file between our open and our lock.
            try:
                held = os.fstat(fd)
                named = os.stat(self.path)
                same = (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino)
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        started = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"pid {os.getpid()} on {socket.gethostname()}, since {started}\n".encode(), 0)
        self._fd = fd

    @staticmethod
    def holder(store_path: pathlib.Path) -> str | None:
        """Who holds the lock of the store at ``store_path`` ("pid 4242 on farm7,
        since ..."), or None when no run writes it: the file's words count only
        while its flock is held, since a run killed with ``kill -9`` leaves the
        file behind, unlocked. Never creates the file; a reader's probe is a
        shared lock held for a moment, which a starting run waits out."""
        path = store_path.with_name(store_path.name + ".lock")
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return os.pread(fd, 400, 0).decode(errors="replace").strip() or "its pid not written yet"
            except OSError:  # no flock here: the lock cannot tell
                return None
            fcntl.flock(fd, fcntl.LOCK_UN)
            return None
        finally:
            os.close(fd)

    def release(self) -> None:
        if self._fd is not None:
            try:
                os.unlink(self.path)  # while still locked, so no other run holds this file
            except OSError:
                pass
            os.close(self._fd)
            self._fd = None
