"""Files written whole or not at all: exports and plots go to a temporary
file beside their target, which is flushed to disk and renamed over the
target once complete, so a full disk or a killed writer leaves the old file
(or none), never one cut short."""

from __future__ import annotations

import contextlib
import os
import pathlib
import secrets
from collections.abc import Iterator

__all__ = ["replaced_atomically"]


@contextlib.contextmanager
def replaced_atomically(path: pathlib.Path) -> Iterator[pathlib.Path]:
    """Yields a new empty file beside ``path`` to write; when the block ends
    normally it is synced and renamed to ``path``, otherwise removed. The file
    gets the permissions a plain ``open(path, "w")`` gives (0666 less the umask)."""
    while True:
        partial = path.with_name(f".{path.name}.{secrets.token_hex(4)}.partial")
        try:
            os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            break
        except FileExistsError:
            continue
    try:
        yield partial
        descriptor = os.open(partial, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise
