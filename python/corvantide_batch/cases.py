"""A batch's cases: a list of parameter dicts that remembers how it was made.

``Cases.meta`` records the generator, its seed and its distributions, and is
stored with the batch, so that a Monte Carlo run can be made again from the
store alone. ``Cases.corners`` names each case when the cases are corners.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable, Mapping
from typing import Any, Union

from .case_keys import check_reserved, is_library_key, is_reserved

__all__ = ["CaseValue", "Cases", "check_cases"]

# A parameter's value or temp and seed: a number; a library section (lib, lib:NAME): a string.
CaseValue = Union[float, int, str]


def _value(name: str, value: Any) -> CaseValue:
    if is_library_key(name) and isinstance(value, str):
        return value
    if name == "seed" and isinstance(value, numbers.Real) and float(value).is_integer():
        return int(value)
    return float(value)


def _case(case: Mapping[str, Any]) -> dict[str, CaseValue]:
    # Names that are strings and values that are floats are kept as they are
    # (a float seed becomes an int, so a case with a seed takes the long way).
    if type(case) is dict and "seed" not in case and all(
            type(name) is str and type(value) is float for name, value in case.items()):
        return dict(case)
    return {str(name): _value(str(name), value) for name, value in case.items()}


class Cases(list[dict[str, CaseValue]]):
    """A list of ``{parameter: value}`` dicts with ``meta`` (JSON-ready).

    ``corners`` is ``None`` or one name per case (``corners()`` sets it); the
    store keeps it in the ``corner`` column of ``batch_cases``.
    """

    meta: dict[str, Any]
    corners: list[str] | None

    def __init__(
        self,
        cases: Iterable[Mapping[str, Any]] = (),
        meta: Mapping[str, Any] | None = None,
        corners: Iterable[str] | None = None,
    ) -> None:
        super().__init__(_case(case) for case in cases)
        self.meta = dict(meta) if meta is not None else {"generator": "list"}
        self.corners = list(corners) if corners is not None else None
        if self.corners is not None and len(self.corners) != len(self):
            raise ValueError(f"{len(self.corners)} corner names for {len(self)} cases")

    @classmethod
    def of(cls, cases: Iterable[Mapping[str, Any]]) -> Cases:
        """``cases`` itself when it is a ``Cases``, else a plain list made into one."""
        return cases if isinstance(cases, Cases) else cls(cases)

    def __repr__(self) -> str:
        return f"Cases({len(self)} cases, generator={self.meta.get('generator')!r})"


def check_cases(cases: Iterable[Mapping[str, object]], declared: Iterable[str],
                refused: Mapping[str, str] | None = None) -> None:
    """Raises ``ValueError`` for the first case that names a parameter the
    netlist does not declare or gives a value that is not a finite number.
    The reserved keys (``corvantide_batch.case_keys``) need no declaration
    and are checked for their own kind of value. ``refused``: lower-case keys
    that no case may set on this netlist, each with its one-line reason (a
    parameter declared twice, a ``.param temp`` beside the key ``temp``).

    The same words as the compiled check, so that a mistake is reported the
    same way whichever side sees it first; this one runs before anything
    starts.
    """
    declared_names = list(declared)
    refused = refused or {}
    known = set(declared_names) - set(refused)
    listing = ", ".join(declared_names) if declared_names else "(none)"
    for index, case in enumerate(cases):
        if type(case) is dict and known.issuperset(case) and all(
                type(value) is float and -math.inf < value < math.inf for value in case.values()):
            continue  # the common case, without the slower checks below
        if not isinstance(case, Mapping):
            raise TypeError(f"case {index} is a {type(case).__name__}, not a dict of parameter values")
        for name in sorted(case):
            reason = refused.get(name.split(":", 1)[0].lower()) if refused else None
            if reason is not None:
                raise ValueError(reason)  # the netlist's and the batch's, not one case's
            if is_reserved(name):
                check_reserved(name, case[name], f"case {index}: ")
                continue
            if name not in known:
                raise ValueError(f"case {index}: unknown parameter: {name}; the netlist declares: {listing}")
            value = case[name]
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"case {index}: parameter {name} is not a number: {value!r}")
            if not math.isfinite(float(value)):
                raise ValueError(f"case {index}: parameter {name} is not finite: {value}")
