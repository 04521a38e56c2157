"""What a sizing search keeps of its candidates and what it found, shared by the
search (``optimize``) and its report (``optimize_report``), which both read them."""

from __future__ import annotations

import dataclasses
import pathlib
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from .spec_file import Condition, Spec

__all__ = ["Candidate", "Optimization", "best_spec"]


@dataclass
class Candidate:
    """One design of the search, in the order evaluated.

    ``measures`` holds each simulated condition's measure values (by
    condition name), ``failed_at`` the condition it left the race at (None
    when it met every limit everywhere, or when the budget ended first:
    ``complete`` False), ``simulations`` the study's running total after it.
    """

    number: int
    design: dict[str, float]
    measures: dict[str, dict[str, float]] = field(default_factory=dict)
    failed_at: str | None = None
    complete: bool = False
    simulations: int = 0
    objective: list[float | None] = field(default_factory=list)
    constraints: list[float] = field(default_factory=list)

    @property
    def feasible(self) -> bool:
        return self.complete and self.failed_at is None


@dataclass(frozen=True)
class Optimization:
    """What ``optimize`` found: the candidates in order, the best feasible one
    (None when none was; with two objectives, the Pareto front's member best
    in the first), the Pareto front (two objectives), the simulation counts,
    the libraries used and the files written (by format; see
    ``optimize_report``)."""

    spec: Spec
    candidates: list[Candidate]
    best: Candidate | None
    pareto: list[Candidate]
    simulations: int
    simulated: int
    seconds: float
    libraries: dict[str, str]
    method: str
    seed: int
    budget: int
    paths: dict[str, pathlib.Path] = field(default_factory=dict)
    datasheet: Any = None
    first_feasible: int | None = None

    @property
    def feasible(self) -> bool:
        return self.best is not None


def best_spec(spec: Spec, design: Mapping[str, float]) -> Spec:
    """The characterisation file read, with ``design`` set in every condition."""
    conditions = [Condition(c.name, c.corner, {**c.values, **design}) for c in spec.conditions]
    return dataclasses.replace(spec, conditions=conditions, fixed={**spec.fixed, **design})
