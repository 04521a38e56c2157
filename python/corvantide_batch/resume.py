"""The key under which a case's result is stored, and by which a rerun of a
batch finds the cases that already succeeded.

The key is the SHA-256 over the netlist's digest, the simulator's name and
version, and the case's parameter values (sorted by name, each as
``repr(float)``, which round-trips exactly). Changing the netlist, a file it
includes, the simulator version or a value gives a new key, so the case runs
again.

The netlist's files and their digest come from the compiled part, which reads
a netlist once for everything (``netlist/netlist_reading.h`` holds the rules:
which lines name files, how their paths resolve, how the digest is made).
ngspice: ``.include FILE``, ``.inc FILE`` and ``.lib FILE SECTION`` wherever they
stand (``.lib NAME`` opens a section and names no file); Spectre: ``include
"FILE"`` and ``ahdl_include "FILE"``. Paths are relative to the folder of the
file that names them. A file that cannot be opened goes into the digest as its
path and the reason, so a missing include that later appears changes the key
too. A named file that is no regular file (a FIFO, a device, a folder) or is
larger than ``INCLUDE_LIMIT_BYTES`` raises ``NetlistFileError`` naming the line
that names it; nothing ever waits on a FIFO.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
from collections.abc import Iterable, Mapping

from . import _native

__all__ = ["INCLUDE_LIMIT_BYTES", "NetlistFileError", "case_key", "case_keys", "included_files", "netlist_digest",
           "netlist_files"]

INCLUDE_LIMIT_BYTES = 256 * 1024 * 1024


class NetlistFileError(ValueError):
    """The netlist or a file it names is no regular file (a FIFO, a device, a
    folder) or is larger than ``INCLUDE_LIMIT_BYTES``; the message names the
    file and the netlist line that names it."""


def netlist_files(netlist_path: str | os.PathLike[str], simulator: str) -> _native.NetlistFiles:
    """The netlist and every file it names, read once by the compiled part.
    NetlistFileError for a file that is no regular file or too large."""
    path = os.path.abspath(os.fspath(netlist_path))
    files = _native.read_netlist_files(path, simulator, INCLUDE_LIMIT_BYTES)
    if files.error:
        raise NetlistFileError(files.error)
    return files


def included_files(netlist_path: str | os.PathLike[str], simulator: str) -> list[pathlib.Path]:
    """Every file the netlist names, depth first in the order met, each once
    (real paths). NetlistFileError for one that is no regular file or too large."""
    return [pathlib.Path(os.fsdecode(path)) for path in netlist_files(netlist_path, simulator).paths[1:]]


def netlist_digest(netlist_path: str | os.PathLike[str], simulator: str) -> str:
    """SHA-256 (hex) over the netlist's text and every file it names.
    NetlistFileError for a file that is no regular file or too large."""
    return str(netlist_files(netlist_path, simulator).digest)


def _key_text(value: object) -> str:
    # A section is text; numbers (a seed too) are keyed as the double they become.
    return f"'{value}'" if isinstance(value, str) else repr(float(value))  # type: ignore[arg-type]


def case_keys(digest: str, simulator: str, simulator_version: str,
              cases: Iterable[Mapping[str, object]]) -> list[str]:
    """``case_key`` of every case of a list, in order: the same keys, with
    the names' order worked out once per set of names."""
    head = "\n".join([digest, simulator, simulator_version])
    listed = cases if isinstance(cases, list) else list(cases)
    made = _native.case_keys(head, listed)  # the same keys, made in the compiled part
    if made is not None:
        return made
    sha256 = hashlib.sha256
    orders: dict[tuple[str, ...], list[str]] = {}
    keys: list[str] = []
    for case in listed:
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
