"""Sizing across conditions: the design variables of a characterisation file's
``[design]`` table that meet every measure's limits at every condition, with
the best ``[objective]`` (see ``optimize_file``).

The search asks a sampler of optuna for candidates and tells it what they
gave; the algorithm is the library's, this module owns the evaluation:

* Each generation asks ``candidates`` designs. They are simulated in rounds:
  round r runs every candidate still in the race at its r-th condition, as one
  batch on the persistent workers (or on Dask). A candidate leaves the race at
  the first condition where a measure misses its limits (or a case fails), so
  an infeasible design mostly costs one simulation, not one per condition.
* The conditions are tried the most likely to fail first, so that a doomed
  candidate is found out at once: a condition beats another when more of the
  candidates that ran at both failed at it and met the limits at the other
  than the other way round; conditions are ranked by their wins less their
  losses, then by their failure rate ((failures + 1) / (tries + 2)), then by
  file order. Pairs are compared on the same candidates because a failure
  rate alone favours the conditions tried first: a candidate that failed
  early never reaches the later ones.
* The sampler is told one objective value per objective (the measure's worst
  value over the conditions simulated, or its value at ``over``'s condition)
  and one constraint per limited measure: the largest relative violation over
  the conditions simulated ((min - value) / |min|, (value - max) / |max|; at
  most 0 when met; ``FAILED_VIOLATION`` for a case that failed or gave no
  value). optuna's TPE ranks feasible candidates by objective and the
  others by their total violation.
* The sampler: optuna's multivariate TPE (one model of all variables
  together) until the first feasible candidate, then the independent TPE
  (one model per variable). Measured on the op-amp of examples/opamp
  (8 variables, 3 corners, 600 simulations, medians of 5 seeds): the
  multivariate one alone found the first feasible design after 18
  simulations and reached 44.8 uA, the independent one alone after 31 and
  37.6 uA, the two in turn after 18 and 32.2 uA (bench/optimize_bench.py:
  plain TPE 39 and 44.7 uA, cma with a penalty 45 and 67.1 uA, random
  search 75 and 102 uA). cma takes no constraints, only a penalty, and did
  worse on both counts, so it is not used.
* Every simulation is a case in the store. The sampler is seeded and told the
  same values in the same order, so rerunning the same command after Ctrl-C
  or a crash asks the same candidates again, and their cases come back from
  the store (resume) instead of being simulated: the study continues where it
  stopped. ``simulations`` counts every case of the study, ``simulated`` those
  that ran in this call.

optuna is imported when the search starts; without it an ImportError says
what to install.
"""

from __future__ import annotations

import math
import os
import pathlib
import time
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from .batch import Batch
from .cases import Cases
from .measures import MeasureCalculator
from .optimize_file import DesignVariable, Sizing
from .optimize_records import Candidate, Optimization
from .results import CaseResult
from .spec_file import Condition, Measure, Spec, SpecError, load_spec

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Candidate", "FAILED_VIOLATION", "OPTUNA_HINT", "Optimization", "optimize", "violation"]

OPTUNA_HINT = "corvantide optimize needs optuna: pip install 'corvantide[optimize]' (or pip install optuna)"
FAILED_VIOLATION = 10.0
CANDIDATES_PER_WORKER = 2
# The TPE sampler's settings (see the module's notes on the choice).
TPE_OPTIONS: dict[str, Any] = {"multivariate": True, "n_ei_candidates": 48}
# After the first feasible candidate (None: no change).
TPE_FEASIBLE_OPTIONS: dict[str, Any] | None = {"multivariate": False}
STARTUP_MINIMUM = 8


def violation(measure: Measure, value: float) -> float:
    """The relative violation of ``measure``'s limits by ``value``: positive when
    missed, at most 0 when met (minus the relative margin), ``FAILED_VIOLATION``
    for a value that is not finite."""
    if not math.isfinite(value):
        return FAILED_VIOLATION
    worst = -math.inf
    if measure.lower is not None:
        worst = max(worst, (measure.lower - value) / max(abs(measure.lower), 1e-300))
    if measure.upper is not None:
        worst = max(worst, (value - measure.upper) / max(abs(measure.upper), 1e-300))
    return min(worst, FAILED_VIOLATION)


def _import_optuna() -> Any:
    try:
        import optuna
    except ImportError:
        raise ImportError(OPTUNA_HINT) from None
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    return optuna


class _Sampler:
    """The ask/tell side: an optuna study with the chosen sampler."""

    def __init__(self, sizing: Sizing, seed: int, method: str) -> None:
        optuna = self.optuna = _import_optuna()
        from optuna.distributions import FloatDistribution

        self.distributions = {v.name: FloatDistribution(v.low, v.high, log=v.log, step=v.step)
                              for v in sizing.variables}

        with _quiet(optuna):
            if method == "random":
                sampler = optuna.samplers.RandomSampler(seed=seed)
            else:
                startup = max(STARTUP_MINIMUM, len(sizing.variables) + 2)
                sampler = optuna.samplers.TPESampler(seed=seed, n_startup_trials=startup, **TPE_OPTIONS)
            self.seed = seed
            self.method = method
            self.startup = max(STARTUP_MINIMUM, len(sizing.variables) + 2)
            self.study = optuna.create_study(
                directions=["minimize"] * len(sizing.objectives), sampler=sampler)
        initial = {v.name: v.init for v in sizing.variables if v.init is not None}
        if initial:
            self.study.enqueue_trial(initial)

    def found_feasible(self) -> None:
        """The first feasible candidate has been told: TPE goes on with TPE_FEASIBLE_OPTIONS."""
        if self.method == "tpe" and TPE_FEASIBLE_OPTIONS is not None:
            with _quiet(self.optuna):
                self.study.sampler = self.optuna.samplers.TPESampler(
                    seed=self.seed + 1, n_startup_trials=self.startup, **TPE_FEASIBLE_OPTIONS)

    def ask(self) -> tuple[Any, dict[str, float]]:
        with _quiet(self.optuna):
            trial = self.study.ask(self.distributions)
        return trial, {name: float(value) for name, value in trial.params.items()}

    def abandon(self, trial: Any) -> None:
        with _quiet(self.optuna):
            self.study.tell(trial, state=self.optuna.trial.TrialState.FAIL)

    def tell(self, trial: Any, values: Sequence[float], constraints: Mapping[str, float]) -> None:
        # The samplers that take constraints (TPE) read them from the trial.
        for name, value in constraints.items():
            trial.set_constraint(name, value)
        with _quiet(self.optuna):
            self.study.tell(trial, list(values))


class _quiet:
    """optuna's experimental-feature warnings (multivariate TPE) silenced."""

    def __init__(self, optuna: Any) -> None:
        self._catcher = warnings.catch_warnings()
        self._category = optuna.exceptions.ExperimentalWarning

    def __enter__(self) -> None:
        self._catcher.__enter__()
        warnings.simplefilter("ignore", self._category)

    def __exit__(self, *exc: object) -> None:
        self._catcher.__exit__(*exc)


def _check_design(spec: Spec, sizing: Sizing, parameters: Mapping[str, str]) -> None:
    for variable in sizing.variables:
        if variable.name not in parameters:
            raise spec.error(["design", variable.name],
                             f"the netlist has no parameter {variable.name}; it declares: {', '.join(parameters)}")


class _Study:
    """One search: the sampler, the condition order and the candidates."""

    def __init__(self, spec: Spec, sizing: Sizing, batch: Batch, calculator: MeasureCalculator, budget: int, seed: int,
                 method: str, candidates: int, client: Client | None,
                 report: Callable[[_Study], None] | None) -> None:
        self.spec = spec
        self.sizing = sizing
        self.batch = batch
        self.calculator = calculator
        self.budget = budget
        self.seed = seed
        self.method = method
        self.per_generation = candidates
        self.client = client
        self.report = report
        self.limited = [m for m in spec.measures if m.has_limits]
        self.by_key = {m.key: m for m in spec.measures}
        self.sampler = _Sampler(sizing, seed, method)
        # worse[c][d]: the candidates that ran at both conditions, failed at c and met the limits at d.
        self.worse = [[0] * len(spec.conditions) for _ in spec.conditions]
        self.tries = [0] * len(spec.conditions)
        self.failures = [0] * len(spec.conditions)
        self.candidates: list[Candidate] = []
        self.simulations = 0
        self.simulated = 0
        self.generation = 0
        self.first_feasible: int | None = None
        self.checked = False
        self._objective_fill: list[float] = [0.0] * len(sizing.objectives)

    def order(self) -> list[int]:
        """The conditions, the most likely to fail first (see the module)."""
        count = len(self.spec.conditions)
        score = [sum((self.worse[c][d] > self.worse[d][c]) - (self.worse[c][d] < self.worse[d][c])
                     for d in range(count) if d != c) for c in range(count)]
        rate = [(self.failures[i] + 1) / (self.tries[i] + 2) for i in range(count)]
        return sorted(range(count), key=lambda i: (-score[i], -rate[i], i))

    def _compare(self, member: Candidate) -> None:
        """Counts, for each pair of conditions the candidate ran at, the one it failed at while it met the
        limits at the other."""
        index = {c.name: i for i, c in enumerate(self.spec.conditions)}
        worst = {index[name]: max((violation(m, found[m.key]) for m in self.limited), default=0.0)
                 for name, found in member.measures.items()}
        for c, first in worst.items():
            for d, second in worst.items():
                if first > 0 >= second:
                    self.worse[c][d] += 1

    def run(self) -> None:
        while self.simulations < self.budget:
            self.generation += 1
            self._generation()
            if self.report is not None:
                self.report(self)

    def _generation(self) -> None:
        left = self.budget - self.simulations
        count = min(self.per_generation, left)
        asked = [self.sampler.ask() for _ in range(count)]
        members = [Candidate(len(self.candidates) + index, design) for index, (_, design) in enumerate(asked)]
        order = self.order()
        racing = list(range(len(members)))
        spent = self.simulations
        for position, condition_index in enumerate(order):
            left = self.budget - spent
            if not racing or left <= 0:
                break
            running = racing[:left]
            condition = self.spec.conditions[condition_index]
            results = self._simulate(condition, [members[i].design for i in running], position)
            spent += len(results)
            if not self.checked:
                self._check(results)
            racing = []
            for member_index, result in zip(running, results):
                member = members[member_index]
                values, _ = self.calculator.calculate(result)
                member.measures[condition.name] = values
                self.tries[condition_index] += 1
                if not result.ok or any(not m.passes(values[m.key]) for m in self.limited):
                    self.failures[condition_index] += 1
                    member.failed_at = condition.name
                elif position == len(order) - 1:
                    member.complete = True
                else:
                    racing.append(member_index)
        switch = False
        for (trial, _), member in zip(asked, members):
            if not member.measures:  # the budget ended before it ran
                self.sampler.abandon(trial)
                continue
            member.complete = member.complete or member.failed_at is not None
            member.objective = self._objective(member)
            member.constraints = self._constraints(member)
            self._compare(member)
            self.simulations += len(member.measures)
            member.simulations = self.simulations
            if member.complete:
                told = [value if value is not None else self._objective_fill[i] for i, value in
                        enumerate(member.objective)]
                self.sampler.tell(trial, told, dict(zip((m.key for m in self.limited), member.constraints)))
            else:  # the budget ended before it had run everywhere: the sampler learns nothing of it
                self.sampler.abandon(trial)
            self.candidates.append(member)
            if member.feasible and self.first_feasible is None:
                self.first_feasible = self.simulations
                switch = True
        for index, member in enumerate(self.candidates):
            member.number = index
        if switch:
            self.sampler.found_feasible()

    def _simulate(self, condition: Condition, designs: Sequence[dict[str, float]], position: int
                  ) -> list[CaseResult]:
        cases = Cases([{**condition.values, **design} for design in designs],
                      meta={"generator": "optimize", "spec": str(self.spec.path), "method": self.method,
                            "search_seed": self.seed, "generation": self.generation, "round": position,
                            "condition": condition.name},
                      corners=[condition.name] * len(designs))
        results = self.batch.run(cases, progress=False, client=self.client)
        found = list(results)
        self.simulated += sum(not case.from_store for case in found)
        return found

    def _check(self, results: Sequence[CaseResult]) -> None:
        """SpecError (before the next round runs) for a measure that names what the first
        successful case does not have."""
        from .characterize import _check_measures

        for result in results:
            if result.ok:
                _check_measures(self.spec, self.calculator, result)
                self.checked = True
                return

    def _objective(self, member: Candidate) -> list[float | None]:
        values: list[float | None] = []
        for index, objective in enumerate(self.sizing.objectives):
            if self.sizing.over != "worst":
                chosen = member.measures.get(self.sizing.over, {}).get(objective.measure, math.nan)
                signed = [objective.sign * chosen]
            else:
                signed = [objective.sign * found[objective.measure] for found in member.measures.values()]
            finite = [value for value in signed if math.isfinite(value)]
            if member.feasible and len(finite) == len(signed) and finite:
                worst = max(finite)
                values.append(objective.sign * worst)
                self._objective_fill[index] = max(self._objective_fill[index], worst)
            else:
                values.append(objective.sign * max(finite) if finite else None)
        return values

    def _constraints(self, member: Candidate) -> list[float]:
        return [max(violation(m, found[m.key]) for found in member.measures.values()) for m in self.limited]

    def signed_objective(self, member: Candidate) -> list[float]:
        return [o.sign * (v if v is not None else math.nan) for o, v in zip(self.sizing.objectives,
                                                                             member.objective)]

    def feasible(self) -> list[Candidate]:
        return [member for member in self.candidates if member.feasible]

    def best(self) -> Candidate | None:
        feasible = self.feasible()
        return min(feasible, key=lambda m: self.signed_objective(m)[0]) if feasible else None

    def pareto(self) -> list[Candidate]:
        if len(self.sizing.objectives) < 2:
            return []
        feasible = self.feasible()
        points = [(member, self.signed_objective(member)) for member in feasible]
        front = [member for member, mine in points
                 if not any(all(a <= b for a, b in zip(theirs, mine)) and theirs != mine for _, theirs in points)]
        return sorted(front, key=lambda m: self.signed_objective(m)[0])


def libraries() -> dict[str, str]:
    """The versions of the libraries the search uses."""
    from importlib import metadata

    found = {}
    for name in ("corvantide", "optuna", "numpy"):
        try:
            found[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            continue
    return found


def optimize(spec: str | os.PathLike[str] | Spec, *, out: str | os.PathLike[str] | None = None,
             budget: int | None = None, seed: int | None = None, method: str | None = None,
             candidates: int | None = None, workers: int | None = None, store: str | os.PathLike[str] | None = None,
             progress: bool | None = None, client: Client | None = None, write: bool = True,
             verify_yield: bool = True) -> Optimization:
    """Searches the characterisation file's ``[design]`` space (see the module).

    ``budget``, ``seed``, ``method`` and ``candidates`` override its
    ``[optimize]`` table, ``workers`` and ``store`` its ``[run]``; ``out`` is
    the stem of ``OUT.json`` and ``OUT.html`` (default: the file's path without
    its suffix, plus ``.optimize``); ``progress``: a bar of simulations with the
    best objective so far and the feasible share (None: shown after a second).
    With ``write`` the files are written (and, when the file has a
    ``[yield]`` target and a Monte Carlo table and ``verify_yield``, the best
    design is characterised with them first). SpecError for a mistake in the
    file, ImportError when optuna is missing.
    """
    loaded = spec if isinstance(spec, Spec) else load_spec(spec)
    if loaded.sizing is None:
        raise SpecError(f"{loaded.path}: design: no [design] table; add the netlist parameters to size, e.g. "
                        "[design] w1 = { min = \"1u\", max = \"50u\", scale = \"log\" }")
    sizing = loaded.sizing
    chosen_method = method or sizing.method
    if chosen_method not in ("tpe", "random"):
        raise ValueError(f"unknown method {chosen_method!r}; known: tpe, random")
    chosen_budget = budget if budget is not None else sizing.budget
    chosen_seed = seed if seed is not None else sizing.seed
    if chosen_budget < 1:
        raise ValueError(f"the budget must be at least 1 simulation, not {chosen_budget}")
    worker_count = workers or loaded.workers
    per_generation = candidates or sizing.candidates or CANDIDATES_PER_WORKER * worker_count
    _import_optuna()
    calculator = MeasureCalculator(loaded.measures)
    store_path = pathlib.Path(store) if store is not None else (
        loaded.store or loaded.path.with_name(loaded.path.stem + ".optimize.sqlite"))
    stem = pathlib.Path(out) if out is not None else loaded.path.with_name(loaded.path.stem + ".optimize")
    from .optimize_progress import SearchProgress

    began = time.monotonic()
    with Batch(loaded.netlist, simulator=loaded.simulator,  # type: ignore[arg-type]
               workers=worker_count, store=store_path, timeout_seconds=loaded.timeout_seconds,
               work_dir=store_path.parent / f"{loaded.path.stem}-runs", progress=False,
               store_vectors=calculator.needs_vectors) as batch:
        _check_design(loaded, sizing, batch.parameters)
        try:
            batch.check_cases(Cases([{**loaded.conditions[0].values, **_middle(sizing.variables)}]))
        except (ValueError, TypeError) as error:
            raise SpecError(f"{loaded.path}: conditions: {error}") from None
        with SearchProgress(chosen_budget, sizing.objectives, enabled=progress) as bar:
            study = _Study(loaded, sizing, batch, calculator, chosen_budget, chosen_seed, chosen_method,
                           per_generation, client, bar.show)
            study.run()
        version = batch.simulator_version
    found = Optimization(
        spec=loaded, candidates=study.candidates, best=study.best(), pareto=study.pareto(),
        simulations=study.simulations, simulated=study.simulated, seconds=time.monotonic() - began,
        libraries={**libraries(), "simulator": version}, method=chosen_method, seed=chosen_seed,
        budget=chosen_budget, first_feasible=study.first_feasible)
    if not write:
        return found
    from .optimize_report import write_optimization

    return write_optimization(found, stem, store_path, client=client, verify_yield=verify_yield,
                              workers=worker_count)


def _middle(variables: Sequence[DesignVariable]) -> dict[str, float]:
    return {v.name: math.sqrt(v.low * v.high) if v.log else (v.low + v.high) / 2 for v in variables}
