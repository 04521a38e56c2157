"""The key under which a case's result is stored, and by which a rerun of a
batch finds the cases that already succeeded.

The key is the SHA-256 over the netlist's text, the text of every file it
includes (recursively), the simulator's name and version, and the case's
parameter values (sorted by name, each as ``repr(float)``, which round-trips
exactly). Changing the netlist, an included model file, the simulator version
or a value gives a new key, so the case runs again.

Included files are found as the simulator finds them:
ngspice ``.include file``, ``.inc file`` and ``.lib file [section]``;
Spectre ``include "file" [section=name]`` and ``ahdl_include "file"``. Paths are
relative to the folder of the file that includes them; quotes are stripped. A
file that cannot be read goes into the key as its path and the reason, so a
missing include that later appears changes the key too.

Every file is read by ``read_netlist_file``: opened without blocking, a
regular file only, at most ``INCLUDE_LIMIT_BYTES``; a FIFO, a device or a
larger file raises ``NetlistFileError`` naming the netlist line that includes it.
"""

from __future__ import annotations

import errno
import hashlib
import os
import pathlib
import re
import stat
from collections.abc import Iterable, Iterator, Mapping

__all__ = ["INCLUDE_LIMIT_BYTES", "NetlistFileError", "case_key", "case_keys", "included_files", "netlist_digest",
           "read_netlist_file"]

_NGSPICE_INCLUDE = re.compile(r"^\s*\.(?:include|inc|lib)\s+(\S.*?)\s*$", re.IGNORECASE)
_SPECTRE_INCLUDE = re.compile(r"^\s*(?:ahdl_include|include)\s+(\S.*?)\s*$")


def _include_target(line: str, simulator: str) -> str | None:
    pattern = _SPECTRE_INCLUDE if simulator == "spectre" else _NGSPICE_INCLUDE
    found = pattern.match(line)
    if found is None:
        return None
    text = found.group(1)
    if text[:1] in "\"'":
        end = text.find(text[0], 1)
        return text[1:end] if end > 0 else text[1:]
    return text.split()[0]


INCLUDE_LIMIT_BYTES = 256 * 1024 * 1024
_READ_STEP_BYTES = 1 << 20


class NetlistFileError(ValueError):
    """A file the netlist includes is no regular file (a FIFO, a device, a
    folder) or is larger than ``INCLUDE_LIMIT_BYTES``; the message names the
    file and the netlist line that includes it."""


def _file_kind(mode: int) -> str:
    kinds = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISDIR, "a folder"), (stat.S_ISSOCK, "a socket"))
    return next((name for test, name in kinds if test(mode)), "not a regular file")


def read_netlist_file(path: str | os.PathLike[str], limit_bytes: int | None = None) -> bytes:
    """The bytes of a file a netlist names, read without ever blocking.

    The file is opened with O_NONBLOCK (a FIFO without a writer does not wait),
    must be a regular file once open (fstat: no FIFO, device or folder) and is
    read up to ``limit_bytes`` (default ``INCLUDE_LIMIT_BYTES``).
    Raises NetlistFileError for the last two, with the file and the reason;
    OSError when the file cannot be opened or read.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENXIO:  # a socket cannot be opened
            raise NetlistFileError(f"{path} is a socket, not a regular file") from None
        raise
    if limit_bytes is None:
        limit_bytes = INCLUDE_LIMIT_BYTES
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NetlistFileError(f"{path} is {_file_kind(mode)}, not a regular file")
        parts: list[bytes] = []
        size = 0
        while True:
            part = os.read(fd, min(_READ_STEP_BYTES, limit_bytes + 1 - size))
            if not part:
                break
            parts.append(part)
            size += len(part)
            if size > limit_bytes:
                raise NetlistFileError(f"{path} is larger than {limit_bytes // (1024 * 1024)} MiB, the limit "
                                       "for a netlist and the files it includes")
        return b"".join(parts)
    finally:
        os.close(fd)


def _walk(root: pathlib.Path, simulator: str) -> Iterator[tuple[pathlib.Path, bytes | OSError]]:
    """The netlist, then every file it includes, depth first in the order met,
    each once: its bytes, or the OSError that kept it from being read."""
    seen = {root}

    def visit(path: pathlib.Path, content: bytes | OSError) -> Iterator[tuple[pathlib.Path, bytes | OSError]]:
        yield path, content
        if isinstance(content, OSError):
            return
        for number, line in enumerate(content.decode(errors="replace").splitlines(), start=1):
            target = _include_target(line, simulator)
            if target is None or target == "":
                continue
            child = (path.parent / os.path.expanduser(target)).resolve()
            if child in seen:
                continue
            seen.add(child)
            try:
                child_content: bytes | OSError = read_netlist_file(child)
            except NetlistFileError as error:
                raise NetlistFileError(f"{path} line {number} ({line.strip()}): {error}") from None
            except OSError as error:
                child_content = error
            yield from visit(child, child_content)

    try:
        content: bytes | OSError = read_netlist_file(root)
    except OSError as error:
        content = error
    yield from visit(root, content)


def included_files(netlist_path: str | os.PathLike[str], simulator: str) -> list[pathlib.Path]:
    """Every file the netlist includes, depth first in the order met, each once.
    NetlistFileError for an include that is no regular file or too large."""
    root = pathlib.Path(netlist_path).resolve()
    return [path for path, _ in _walk(root, simulator)][1:]


def netlist_digest(netlist_path: str | os.PathLike[str], simulator: str) -> str:
    """SHA-256 (hex) over the netlist's text and every file it includes.
    NetlistFileError for a file that is no regular file or too large."""
    digest = hashlib.sha256()
    for path, content in _walk(pathlib.Path(netlist_path).resolve(), simulator):
        if isinstance(content, OSError):
            digest.update(b"unreadable\0" + str(path).encode() + b"\0" + str(content.strerror).encode())
        else:
            digest.update(b"file\0" + str(len(content)).encode() + b"\0" + content)
    return digest.hexdigest()


def _key_text(value: object) -> str:
    # A section is text; numbers (a seed too) are keyed as the double they become.
    return f"'{value}'" if isinstance(value, str) else repr(float(value))  # type: ignore[arg-type]


def case_keys(digest: str, simulator: str, simulator_version: str,
              cases: Iterable[Mapping[str, object]]) -> list[str]:
    """``case_key`` of every case of a list, in order: the same keys, with
    the names' order worked out once per set of names."""
    head = "\n".join([digest, simulator, simulator_version])
    sha256 = hashlib.sha256
    orders: dict[tuple[str, ...], list[str]] = {}
    keys: list[str] = []
    for case in cases:
        names = tuple(case)
        order = orders.get(names)
        if order is None:
            order = orders[names] = sorted(case)
        values = "\n".join([f"{name}='{value}'" if isinstance(value, str) else f"{name}={float(value)!r}"  # type: ignore[arg-type]
                            for name, value in [(name, case[name]) for name in order]])
        keys.append(sha256(f"{head}\n{values}".encode() if order else head.encode()).hexdigest())
    return keys


def case_key(digest: str, simulator: str, simulator_version: str, parameters: Mapping[str, object]) -> str:
    """The case's key: SHA-256 (hex) over the netlist digest, the simulator,
    its version and the case's values (parameters, and the reserved keys:
    temperature, seed and library sections)."""
    text = "\n".join(
        [digest, simulator, simulator_version]
        + [f"{name}={_key_text(parameters[name])}" for name in sorted(parameters)]
    )
    return hashlib.sha256(text.encode()).hexdigest()
