"""The text the command line prints about a batch: counts by status, wall
time and rate, the first failures, and the spread of each scalar result."""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Sequence

import numpy as np

from .cli_parameters import describe_case, format_number
from .results import CaseResult

__all__ = ["failure_lines", "scalar_table", "status_line", "timing_line"]

FIRST_FAILURES = 5


def status_line(cases: Sequence[CaseResult], expected: int | None = None, writer: str | None = None) -> str:
    """``"12 cases: 11 passed, 1 failed (timeout 1)"``; ``expected`` counts
    cases of the batch that have no result: not yet, while ``writer`` (the
    holder of the store's lock) runs, else because the run was stopped."""
    failed = Counter(case.status_text for case in cases if not case.ok)
    passed = len(cases) - sum(failed.values())
    total = len(cases) if expected is None else expected
    text = f"{total} case{'' if total == 1 else 's'}: {passed} passed, {sum(failed.values())} failed"
    if failed:
        text += " (" + ", ".join(f"{status} {count}" for status, count in sorted(failed.items())) + ")"
    if total > len(cases) and writer is not None:
        text += f", {total - len(cases)} without a result yet (a run is writing them: {writer})"
    elif total > len(cases):
        text += f", {total - len(cases)} without a result (the run was stopped)"
    return text


def timing_line(computed: int, wall_seconds: float, skipped: int = 0) -> str:
    """``"ran 12 cases in 1.3 s (9.2 cases/s); 4 taken from the store"``."""
    rate = computed / wall_seconds if wall_seconds > 0 else math.inf
    text = f"ran {computed} case{'' if computed == 1 else 's'} in {wall_seconds:.1f} s"
    if computed:
        text += f" ({rate:.1f} cases/s)" if rate < 100 else f" ({rate:.0f} cases/s)"
    if skipped:
        text += f"; {skipped} taken from the store (already succeeded)"
    return text


def failure_lines(cases: Sequence[CaseResult], limit: int = FIRST_FAILURES) -> list[str]:
    """The first failed cases with their parameters and message, one line each."""
    failed = [case for case in cases if not case.ok]
    lines = []
    for case in failed[:limit]:
        message = case.message.strip().splitlines()[0] if case.message.strip() else "(no message)"
        where = f"case {case.index}" + (f" [{case.corner}]" if case.corner else "")
        parameters = describe_case(case.parameters)
        lines.append(f"  {where}" + (f" ({parameters})" if parameters else "") + f": {case.status_text}: {message}")
    if len(failed) > limit:
        lines.append(f"  ... and {len(failed) - limit} more")
    return (["first failures:"] + lines) if lines else []


def missing_measure_lines(cases: Sequence[CaseResult]) -> list[str]:
    """``f_hi: missing in 9 of 9 cases (out of interval)`` for every measure some
    successful case lacks, with the reason the first of them gives."""
    succeeded = [case for case in cases if case.ok]
    lacking: dict[str, list[str]] = {}
    for case in succeeded:
        for name, reason in case.missing_measures.items():
            lacking.setdefault(name, []).append(reason)
    return [f"{name}: missing in {len(reasons)} of {len(succeeded)} cases ({reasons[0]})"
            for name, reasons in sorted(lacking.items())]


def scalar_table(cases: Sequence[CaseResult]) -> list[str]:
    """min / median / max of every scalar result over the successful cases."""
    values: dict[str, list[float]] = {}
    for case in cases:
        if case.ok:
            for name, value in case.scalars.items():
                values.setdefault(name, []).append(value)
    if not values:
        return ["no scalar results"]
    width = max(12, max(len(name) for name in values) + 2)
    lines = [f"{'scalar':<{width}}{'cases':>7}{'min':>12}{'median':>12}{'max':>12}"]
    for name, series in values.items():
        array = np.asarray(series, dtype=float)
        finite = array[np.isfinite(array)]
        if finite.size == 0:
            lines.append(f"{name:<{width}}{array.size:>7}{'nan':>12}{'nan':>12}{'nan':>12}")
            continue
        lines.append(f"{name:<{width}}{array.size:>7}{format_number(float(finite.min())):>12}"
                     f"{format_number(float(np.median(finite))):>12}{format_number(float(finite.max())):>12}")
    return lines

