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
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import re
from collections.abc import Mapping

__all__ = ["case_key", "netlist_digest", "included_files"]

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


def included_files(netlist_path: str | os.PathLike[str], simulator: str) -> list[pathlib.Path]:
    """Every file the netlist includes, depth first in the order met, each once."""
    seen: set[pathlib.Path] = set()
    order: list[pathlib.Path] = []

    def visit(path: pathlib.Path) -> None:
        try:
            text = path.read_text(errors="replace")
        except OSError:
            return
        for line in text.splitlines():
            target = _include_target(line, simulator)
            if target is None or target == "":
                continue
            child = (path.parent / os.path.expanduser(target)).resolve()
            if child in seen:
                continue
            seen.add(child)
            order.append(child)
            visit(child)

    root = pathlib.Path(netlist_path).resolve()
    seen.add(root)
    visit(root)
    return order


def netlist_digest(netlist_path: str | os.PathLike[str], simulator: str) -> str:
    """SHA-256 (hex) over the netlist's text and every file it includes."""
    digest = hashlib.sha256()
    root = pathlib.Path(netlist_path).resolve()
    for path in [root, *included_files(root, simulator)]:
        try:
            content = path.read_bytes()
            digest.update(b"file\0" + str(len(content)).encode() + b"\0" + content)
        except OSError as error:
            digest.update(b"unreadable\0" + str(path).encode() + b"\0" + str(error.strerror).encode())
    return digest.hexdigest()


def _key_text(value: object) -> str:
    # A section is text; numbers (a seed too) are keyed as the double they become.
    return f"'{value}'" if isinstance(value, str) else repr(float(value))  # type: ignore[arg-type]


def case_key(digest: str, simulator: str, simulator_version: str, parameters: Mapping[str, object]) -> str:
    """The case's key: SHA-256 (hex) over the netlist digest, the simulator,
    its version and the case's values (parameters, and the reserved keys:
    temperature, seed and library sections)."""
    text = "\n".join(
        [digest, simulator, simulator_version]
        + [f"{name}={_key_text(parameters[name])}" for name in sorted(parameters)]
    )
    return hashlib.sha256(text.encode()).hexdigest()
