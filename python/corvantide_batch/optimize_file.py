"""The sizing tables of a characterisation file: what ``corvantide optimize`` may
change, what it minimises or maximises, and how long it may search.

    [design]                                # netlist parameters the search sets
    ibias = { min = "5u", max = "60u", scale = "log", init = "30u" }
    w1 = { min = "1u", max = "40u", scale = "log" }
    rz = { min = 0, max = "20k", step = 500 }   # scale "linear" by default; step: a grid

    [objective]
    minimize = "isupply"                    # a measure's key; or maximize = "..."
    # a second objective (minimize or maximize) gives a Pareto front
    over = "worst"                          # the value over the conditions: "worst" (default) or a condition's name

    [optimize]
    budget = 600                            # simulations
    seed = 1
    method = "tpe"                          # tpe (default), random
    candidates = 8                          # candidates per generation (default: 2 per worker)

The constraints are every measure's limits at every condition. ``read`` is
called by ``spec_file.load_spec`` with the file's parsed tables; every
mistake is a ``SpecError`` naming the file, the line and the key.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

__all__ = ["METHODS", "TABLES", "DesignVariable", "Objective", "Sizing", "read"]

TABLES = ("design", "objective", "optimize")
METHODS = ("tpe", "random")
_VARIABLE = {"min", "max", "scale", "init", "step"}
_OBJECTIVE = {"minimize", "maximize", "over"}
_OPTIMIZE = {"budget", "seed", "method", "candidates"}
DEFAULT_BUDGET = 600
MAX_OBJECTIVES = 2


class _Reader(Protocol):
    def fail(self, keys: Sequence[str], message: str) -> Exception: ...
    def table(self, value: Any, keys: Sequence[str], allowed: set[str] | None = None) -> dict[str, Any]: ...
    def number(self, value: Any, keys: Sequence[str]) -> float: ...
    def string(self, value: Any, keys: Sequence[str]) -> str: ...
    def integer(self, value: Any, keys: Sequence[str], minimum: int) -> int: ...


@dataclass(frozen=True)
class DesignVariable:
    """A netlist parameter the search sets, within [low, high]; ``log``: searched
    on a log scale; ``init``: the first candidate's value; ``step``: the grid
    (linear scale only) the values lie on, from ``low``."""

    name: str
    low: float
    high: float
    log: bool = False
    init: float | None = None
    step: float | None = None


@dataclass(frozen=True)
class Objective:
    """A measure to minimise (``sense`` "minimize") or maximise."""

    measure: str
    sense: str

    @property
    def sign(self) -> float:
        """+1 to minimise, -1 to maximise: ``sign * value`` is minimised."""
        return 1.0 if self.sense == "minimize" else -1.0


@dataclass(frozen=True)
class Sizing:
    """The three tables: the variables in file order, one or two objectives,
    ``over`` ("worst" or a condition's name), the budget in simulations, the
    seed, the method and the candidates per generation (0: 2 per worker)."""

    variables: list[DesignVariable]
    objectives: list[Objective]
    over: str = "worst"
    budget: int = DEFAULT_BUDGET
    seed: int = 0
    method: str = "tpe"
    candidates: int = 0


def read(reader: _Reader, data: Mapping[str, Any], measures: Sequence[Any], conditions: Sequence[Any],
         claimed: Mapping[str, str]) -> Sizing | None:
    """The sizing tables of the file's ``data``, or None when it has no ``[design]``.

    ``measures`` and ``conditions`` are the file's (for the names the tables
    refer to); ``claimed`` maps each parameter that the conditions set to
    the table that sets it (a design variable may not be one of them).
    """
    if "design" not in data:
        for name in ("objective", "optimize"):
            if name in data:
                raise reader.fail([name], "needs a [design] table: the netlist parameters to size")
        return None
    design = reader.table(data["design"], ["design"])
    if not design:
        raise reader.fail(["design"], "no variables: add NAME = { min = LOW, max = HIGH }")
    variables = [_variable(reader, name, value, claimed) for name, value in design.items()]

    objective_table = reader.table(data.get("objective", {}), ["objective"], _OBJECTIVE)
    by_key = {measure.key: measure for measure in measures}
    objectives: list[Objective] = []
    for sense in (key for key in objective_table if key in ("minimize", "maximize")):
        value = objective_table[sense]
        names = value if isinstance(value, list) else [value]
        for name in names:
            text = reader.string(name, ["objective", sense])
            if text not in by_key:
                raise reader.fail(["objective", sense], f"no measure {text!r}; the measures are: "
                                  f"{', '.join(by_key)}")
            objectives.append(Objective(text, sense))
    if not objectives:
        raise reader.fail(["objective"], "no objective: add minimize = \"MEASURE\" or maximize = \"MEASURE\"")
    if len(objectives) > MAX_OBJECTIVES:
        raise reader.fail(["objective"], f"{len(objectives)} objectives; give one, or two for a Pareto front")
    if len({item.measure for item in objectives}) != len(objectives):
        raise reader.fail(["objective"], "the same measure twice")
    over = reader.string(objective_table.get("over", "worst"), ["objective", "over"])
    names = [condition.name for condition in conditions]
    if over != "worst" and over not in names:
        raise reader.fail(["objective", "over"], f"no condition {over!r}; use \"worst\" or one of: {', '.join(names)}")

    table = reader.table(data.get("optimize", {}), ["optimize"], _OPTIMIZE)
    budget = reader.integer(table.get("budget", DEFAULT_BUDGET), ["optimize", "budget"], 1)
    seed = reader.integer(table.get("seed", 0), ["optimize", "seed"], 0)
    method = reader.string(table.get("method", "tpe"), ["optimize", "method"])
    if method not in METHODS:
        raise reader.fail(["optimize", "method"], f"unknown method {method!r}; known: {', '.join(METHODS)}")
    candidates = reader.integer(table.get("candidates", 0), ["optimize", "candidates"], 1) \
        if "candidates" in table else 0
    return Sizing(variables, objectives, over, budget, seed, method, candidates)


def _variable(reader: _Reader, name: str, value: Any, claimed: Mapping[str, str]) -> DesignVariable:
    keys = ["design", name]
    table = reader.table(value, keys, _VARIABLE)
    if name in claimed:
        raise reader.fail(keys, f"{name} is set by the conditions' {claimed[name]} too; give it one source")
    for limit in ("min", "max"):
        if limit not in table:
            raise reader.fail(keys, f"no {limit}: give min and max")
    low = reader.number(table["min"], [*keys, "min"])
    high = reader.number(table["max"], [*keys, "max"])
    if not low < high:
        raise reader.fail([*keys, "min"], f"min {low:g} must be below max {high:g}")
    scale = reader.string(table.get("scale", "linear"), [*keys, "scale"])
    if scale not in ("linear", "log"):
        raise reader.fail([*keys, "scale"], f"must be \"linear\" or \"log\", not {scale!r}")
    if scale == "log" and low <= 0:
        raise reader.fail([*keys, "min"], f"a log scale needs min above 0, not {low:g}")
    step = None
    if "step" in table:
        step = reader.number(table["step"], [*keys, "step"])
        if scale == "log":
            raise reader.fail([*keys, "step"], "a step needs scale = \"linear\"")
        if not step > 0:
            raise reader.fail([*keys, "step"], f"must be positive, not {step:g}")
        count = (high - low) / step
        if abs(count - round(count)) > 1e-9 * max(1.0, count):
            raise reader.fail([*keys, "step"], f"max - min ({high - low:g}) is no whole number of steps {step:g}")
    init = None
    if "init" in table:
        init = reader.number(table["init"], [*keys, "init"])
        if not low <= init <= high:
            raise reader.fail([*keys, "init"], f"init {init:g} lies outside [{low:g}, {high:g}]")
        if step is not None and not math.isclose((init - low) / step, round((init - low) / step), abs_tol=1e-9):
            raise reader.fail([*keys, "init"], f"init {init:g} is not on the grid of step {step:g} from min")
    return DesignVariable(name, low, high, scale == "log", init, step)
