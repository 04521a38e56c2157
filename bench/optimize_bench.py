"""Sizing across conditions: the product's search (corvantide_batch.optimize)
beside the optimisers a designer would script, on the same workers.

  product  corvantide_batch.optimize: optuna's multivariate TPE told the
           constraints, conditions the most failing first, a candidate
           stopped at its first failing condition
  tpe      plain optuna TPE with constraints (trial.set_constraint), one
           candidate at a time, every condition simulated (one batch each)
  cma      cma's CMA-ES on the unit box (log variables by their logarithm)
           with a penalty: the objective over its first value, plus 1000 x the
           sum of the relative violations; a generation is one batch
  random   uniform in the box (log variables log-uniform), 8 candidates x
           every condition per batch

Problems: ``opamp`` (examples/opamp/two_stage_miller_sizing.toml: 8
variables, tt/ss/ff, supply current minimised) and ``sky130`` (the sky130 OTA
of examples/sky130_ota/ota_sizing.toml: 6 variables, tt/ss/ff x 3
temperatures; needs the PDK models). Each run has a fresh store, so nothing
comes from an earlier one. Reports per method the medians over the seeds of
the simulations to the first design that meets every limit at every
condition, the best objective at the budget, and the wall time, with ratios
to plain TPE.

    .venv/bin/python bench/optimize_bench.py --problem opamp --seeds 5 --budget 600
    .venv/bin/python bench/optimize_bench.py --file FILE --seeds 3     # any sizing problem

cma is not a dependency of the product: install it into local/bench-packages
(``.venv/bin/python -m pip install --target local/bench-packages cma``).
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from typing import Any

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.append(str(REPO / "local" / "bench-packages"))

import corvantide_batch as cb  # noqa: E402
from corvantide_batch.measures import MeasureCalculator  # noqa: E402
from corvantide_batch.optimize import violation  # noqa: E402

METHODS = ("product", "tpe", "cma", "random")
PROBLEMS = {"opamp": REPO / "examples" / "opamp" / "two_stage_miller_sizing.toml",
            "sky130": REPO / "examples" / "sky130_ota" / "ota_sizing.toml"}


def _prepare_sky130() -> None:
    """The netlist of examples/sky130_ota_optimize.py, on its library of the PDK's MOSFET files."""
    sys.path.insert(0, str(REPO / "tests" / "tools" / "pdk"))
    sys.path.insert(0, str(REPO / "examples"))
    from pdk_models import models
    from sky130_ota_optimize import FOLDER, mosfet_library

    sky130 = models("sky130")
    FOLDER.mkdir(parents=True, exist_ok=True)
    mosfet_library(sky130.library, FOLDER / "sky130_mosfets.lib")
    template = (REPO / "examples" / "sky130_ota" / "ota_sizing.cir.template").read_text()
    (FOLDER / "ota_sizing.cir").write_text(template.replace("@SKY130_LIBRARY@", str(FOLDER / "sky130_mosfets.lib")))
    shutil.copy(sky130.folder / "sky130_fd_pr" / "combined_models" / "spinit", FOLDER / ".spiceinit")


class Problem:
    """Full evaluation of designs (every condition) on the characterisation file's netlist, one batch per call."""

    def __init__(self, spec: cb.Spec, store: pathlib.Path, workers: int) -> None:
        self.spec = spec
        assert spec.sizing is not None
        self.sizing = spec.sizing
        self.objective = spec.sizing.objectives[0]
        self.calculator = MeasureCalculator(spec.measures)
        self.limited = [m for m in spec.measures if m.has_limits]
        self.batch = cb.Batch(spec.netlist, workers=workers, store=store, work_dir=store.parent,
                              timeout_seconds=spec.timeout_seconds, progress=False,
                              store_vectors=self.calculator.needs_vectors)
        self.simulations = 0
        self.first_feasible: int | None = None
        self.best = math.inf  # the signed objective (minimised)

    def evaluate(self, designs: Sequence[dict[str, float]]) -> list[tuple[float, list[float]]]:
        """Per design: the signed objective (worst over the conditions; NaN when missing) and the
        largest relative violation per limited measure."""
        worst = [[-math.inf] * len(self.limited) for _ in designs]
        objective = [-math.inf] * len(designs)
        conditions = self.spec.conditions
        # Condition after condition, as the product's rounds go (a worker reloads the deck when a
        # case changes temperature or library section).
        cases = [{**c.values, **d} for c in conditions for d in designs]
        for index, result in enumerate(self.batch.run(cases, progress=False)):
            which = index % len(designs)
            values, _ = self.calculator.calculate(result)
            worst[which] = [max(w, violation(m, values[m.key])) for w, m in zip(worst[which], self.limited)]
            value = self.objective.sign * values[self.objective.measure]
            objective[which] = max(objective[which], value if math.isfinite(value) else math.inf)
        found = []
        for index, (value, violations) in enumerate(zip(objective, worst)):
            self.simulations += len(self.spec.conditions)
            if all(v <= 0 for v in violations) and math.isfinite(value):
                if self.first_feasible is None:
                    self.first_feasible = self.simulations
                self.best = min(self.best, value)
            found.append((value if math.isfinite(value) else math.nan, violations))
        return found

    def close(self) -> None:
        self.batch.close()


def _from_unit(sizing: Any, x: Sequence[float]) -> dict[str, float]:
    design = {}
    for v, u in zip(sizing.variables, x):
        u = min(1.0, max(0.0, float(u)))
        design[v.name] = math.exp(math.log(v.low) + u * math.log(v.high / v.low)) if v.log else v.low + u * (v.high - v.low)
    return design


def run_tpe(problem: Problem, seed: int, budget: int) -> None:
    import optuna
    from optuna.distributions import FloatDistribution

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    study = optuna.create_study(sampler=optuna.samplers.TPESampler(seed=seed))
    distributions = {v.name: FloatDistribution(v.low, v.high, log=v.log) for v in problem.sizing.variables}
    while problem.simulations + len(problem.spec.conditions) <= budget:
        trial = study.ask(distributions)
        ((value, violations),) = problem.evaluate([trial.params])
        for m, v in zip(problem.limited, violations):
            trial.set_constraint(m.key, v)
        study.tell(trial, value if math.isfinite(value) else 1e30)


def run_random(problem: Problem, seed: int, budget: int) -> None:
    import numpy as np

    rng = np.random.default_rng(seed)
    per = len(problem.spec.conditions)
    while problem.simulations + per <= budget:
        count = min(8, (budget - problem.simulations) // per)
        problem.evaluate([_from_unit(problem.sizing, rng.random(len(problem.sizing.variables)))
                          for _ in range(count)])


def run_cma(problem: Problem, seed: int, budget: int) -> None:
    import cma

    per = len(problem.spec.conditions)
    es = cma.CMAEvolutionStrategy([0.5] * len(problem.sizing.variables), 0.3,
                                  {"seed": seed + 1, "bounds": [0, 1], "verbose": -9})
    scale: float | None = None
    while problem.simulations + per * es.popsize <= budget:
        xs = es.ask()
        found = problem.evaluate([_from_unit(problem.sizing, x) for x in xs])
        penalties = []
        for value, violations in found:
            if scale is None and math.isfinite(value) and value != 0:
                scale = abs(value)
            base = value / scale if scale and math.isfinite(value) else 10.0
            penalties.append(base + 1000 * sum(max(0.0, v) for v in violations))
        es.tell(xs, penalties)


def run_product(spec: cb.Spec, store: pathlib.Path, seed: int, budget: int, workers: int
                ) -> tuple[int | None, float, int]:
    found = cb.optimize(spec, budget=budget, seed=seed, store=store, workers=workers, progress=False, write=False)
    best = found.best.objective[0] * spec.sizing.objectives[0].sign if found.best is not None else math.inf
    return found.first_feasible, best, found.simulations


RUNNERS: dict[str, Callable[[Problem, int, int], None]] = {"tpe": run_tpe, "cma": run_cma, "random": run_random}


def one_run(method: str, spec: cb.Spec, seed: int, budget: int, workers: int) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(dir=REPO / "local") as folder:
        store = pathlib.Path(folder) / "bench.sqlite"
        began = time.monotonic()
        if method == "product":
            first, best, simulations = run_product(spec, store, seed, budget, workers)
        else:
            problem = Problem(spec, store, workers)
            try:
                RUNNERS[method](problem, seed, budget)
            finally:
                problem.close()
            first, best, simulations = problem.first_feasible, problem.best, problem.simulations
        seconds = time.monotonic() - began
    sign = spec.sizing.objectives[0].sign
    return {"method": method, "seed": seed, "first_feasible": first, "best": sign * best if math.isfinite(best)
            else None, "simulations": simulations, "seconds": seconds}


def _median(values: Sequence[float | None], missing: float) -> float:
    return statistics.median([missing if value is None else value for value in values])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--problem", choices=sorted(PROBLEMS), default="opamp")
    parser.add_argument("--file", metavar="FILE", help="another characterisation file with sizing tables "
                        "(instead of --problem)")
    parser.add_argument("--methods", default=",".join(METHODS))
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--budget", type=int, default=600)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--json", metavar="FILE", help="write every run's figures here")
    args = parser.parse_args()
    methods = [m for m in args.methods.split(",") if m]
    if "cma" in methods:
        try:
            import cma  # noqa: F401
        except ImportError:
            print("cma is missing: .venv/bin/python -m pip install --target local/bench-packages cma", file=sys.stderr)
            return 1
    if args.problem == "sky130" and not args.file:
        _prepare_sky130()
    spec = cb.load_spec(args.file or PROBLEMS[args.problem])
    assert spec.sizing is not None
    objective = spec.sizing.objectives[0]
    print(f"{spec.title}: {len(spec.sizing.variables)} variables, {len(spec.conditions)} conditions, budget "
          f"{args.budget}, seeds {args.first_seed}..{args.first_seed + args.seeds - 1}, {args.workers} workers")
    runs = []
    for method in methods:
        for seed in range(args.first_seed, args.first_seed + args.seeds):
            run = one_run(method, spec, seed, args.budget, args.workers)
            runs.append(run)
            best = "-" if run["best"] is None else f"{run['best']:.4g}"
            print(f"  {method:8} seed {seed}: first feasible {run['first_feasible']}, best {objective.measure} "
                  f"{best}, {run['simulations']} simulations, {run['seconds']:.1f} s", flush=True)
    print(f"\nmedians over {args.seeds} seeds (a run with no feasible design counts as {args.budget + 1} "
          "simulations to the first):")
    summary = {}
    for method in methods:
        chosen = [r for r in runs if r["method"] == method]
        summary[method] = {
            "first_feasible": _median([r["first_feasible"] for r in chosen], args.budget + 1),
            "best": statistics.median([r["best"] for r in chosen if r["best"] is not None]) if any(
                r["best"] is not None for r in chosen) else None,
            "found": sum(r["best"] is not None for r in chosen),
            "seconds": statistics.median([r["seconds"] for r in chosen])}
    reference = summary.get("tpe")
    print(f"{'method':8} {'first feasible':>15} {'best ' + objective.measure:>16} {'feasible runs':>14} "
          f"{'wall s':>8}  ratios to tpe (first, best, wall)")
    for method, row in summary.items():
        ratios = ""
        if reference and row["best"] is not None and reference["best"]:
            ratios = (f"{row['first_feasible'] / reference['first_feasible']:.2f}x, "
                      f"{row['best'] / reference['best']:.2f}x, {row['seconds'] / reference['seconds']:.2f}x")
        best = "-" if row["best"] is None else f"{row['best']:.4g}"
        print(f"{method:8} {row['first_feasible']:>15g} {best:>16} {row['found']:>11}/{args.seeds} "
              f"{row['seconds']:>8.1f}  {ratios}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"runs": runs, "summary": summary}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
