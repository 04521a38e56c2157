"""The case keys that are not netlist parameters.

Beside the netlist's own parameters a case of an ngspice netlist may hold:

- ``temp``: the circuit's temperature in degrees Celsius, as ``.temp`` sets it;
- ``seed``: the seed of ngspice's random numbers, as ``.option seed=N`` sets it
  (a whole number from 0 to 2**31 - 1). A case without one gets one made from
  the batch's seed and the case's position (``case_seed``), so every case's
  draw is the same on any worker, in any order, after a resume and on Dask;
- ``lib``: the section of the netlist's ``.lib FILE SECTION`` line (a string,
  ``"ss"``); where the netlist has such lines for several files,
  ``lib:NAME`` chooses the section of the one whose file is NAME (its file
  name, or the path as written).

They are stored and resumed like parameters. No netlist parameter may have
one of these names.
"""

from __future__ import annotations

import hashlib
import math
import numbers
from collections.abc import Iterable, Mapping

from . import _native

__all__ = ["LARGEST_SEED", "RESERVED_KEYS", "case_seed", "case_seeds", "check_reserved", "is_library_key",
           "is_reserved", "native_case"]

RESERVED_KEYS = ("temp", "seed", "lib")
LARGEST_SEED = 2**31 - 1


def is_library_key(name: str) -> bool:
    """``lib`` or ``lib:NAME``."""
    return name == "lib" or (name.startswith("lib:") and len(name) > 4)


def is_reserved(name: str) -> bool:
    return name in ("temp", "seed") or is_library_key(name)


def check_reserved(name: str, value: object, where: str) -> None:
    """Raises TypeError or ValueError, prefixed by ``where``, for a reserved key's bad value."""
    if is_library_key(name):
        if not isinstance(value, str) or not value or any(c.isspace() or c == "=" for c in value):
            raise TypeError(f"{where}{name} must be a section name such as 'tt', not {value!r}")
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{where}{name} is not a number: {value!r}")
    if name == "temp" and not math.isfinite(float(value)):
        raise ValueError(f"{where}temp is not finite: {value}")
    if name == "seed" and (not float(value).is_integer() or not 0 <= float(value) <= LARGEST_SEED):
        raise ValueError(f"{where}seed must be a whole number from 0 to {LARGEST_SEED}: {value}")


def case_seed(batch_seed: int, case: Mapping[str, object], occurrence: int = 0) -> int:
    """The seed of a case that gives none, in a batch whose seed is ``batch_seed``:
    a hash of the batch's seed, the case's values and how many equal cases came
    before it in the list. Equal cases thus draw independently, different
    batches too, and a case keeps its seed (and its stored result) when other
    cases are added to the list or it moves within it."""
    values = ",".join(f"{name}={case[name]!r}" for name in sorted(case))
    digest = hashlib.blake2b(f"{int(batch_seed)}|{values}|{int(occurrence)}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "little") % LARGEST_SEED + 1


def case_seeds(batch_seed: int, cases: Iterable[Mapping[str, object]]) -> list[int]:
    """``case_seed`` of every case of a list, in order, each with the number
    of equal cases before it: the seeds ``Batch.run`` gives cases without
    one. The same numbers as one ``case_seed`` call per case, with the names'
    order and the text around the values worked out once per set of names."""
    head = f"{int(batch_seed)}|"
    blake2b = hashlib.blake2b
    listed = cases if isinstance(cases, list) else list(cases)
    texts = _native.case_seed_texts(head, listed)  # the same texts, made in the compiled part
    if texts is not None:
        return [int.from_bytes(blake2b(text, digest_size=8).digest(), "little") % LARGEST_SEED + 1
                for text in texts]
    seen: dict[tuple[tuple[str, object], ...], int] = {}
    orders: dict[tuple[str, ...], list[str]] = {}
    seeds: list[int] = []
    for case in listed:
        names = tuple(case)
        order = orders.get(names)
        if order is None:
            order = orders[names] = sorted(case)
        identity = tuple([(name, case[name]) for name in order])
        occurrence = seen.get(identity, 0)
        seen[identity] = occurrence + 1
        values = ",".join([f"{name}={value!r}" for name, value in identity])
        digest = blake2b(f"{head}{values}|{occurrence}".encode(), digest_size=8).digest()
        seeds.append(int.from_bytes(digest, "little") % LARGEST_SEED + 1)
    return seeds


def native_case(case: Mapping[str, object]) -> dict[str, float]:
    """The case as the compiled batch takes it: a section travels in its key
    (``"lib=ss"``, ``"lib:NAME=ss"``), every value is a float."""
    native: dict[str, float] = {}
    for name, value in case.items():
        if isinstance(value, str):
            native[f"{name}={value}"] = 0.0
        else:
            native[name] = float(value)  # type: ignore[arg-type]
    return native
