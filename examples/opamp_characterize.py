"""Characterisation of the two-stage Miller op-amp from its characterisation file
(examples/opamp/two_stage_miller.toml): 3 process corners x 3 temperatures x 300 Monte
Carlo draws of mismatch, Cc and CL, on persistent ngspice workers; the datasheet
(HTML, Markdown, JSON) goes to OUT/opamp_datasheet.*.

The gain's limit is set to fail on purpose (see the characterisation file): the
datasheet's FAIL for gain at the 125 degC conditions is what the demo shows, not a
fault of the tool.

Checks, beside the datasheet:

* theory, case by case: UGBW / (Gm / (2 pi Cc) sin PM) in [0.98, 1.07] (see
  opamp_monte_carlo.py for the derivation), and the module's UGBW equal to
  ngspice's own .meas of the case within 0.5 %;
* the yield intervals by their own arithmetic: for every yield row, the exact
  binomial tails summed in log space (math.lgamma) at the interval's ends hold
  (1 - confidence) / 2 each, and the observed yield lies inside.
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
import time

import numpy as np

import corvantide_batch as cb
from corvantide_batch.cli_characterize import spec_table

HERE = pathlib.Path(__file__).resolve().parent
SPEC = HERE / "opamp" / "two_stage_miller.toml"
REFINED_RATIO_RANGE = (0.98, 1.07)
MEAS_UGBW_TOLERANCE = 0.005
DELIBERATE = ("Set to fail on purpose: gain's min of 78 dB lies above what the amplifier gives at 125 degC "
              "(the mobility, and with it the transconductance, falls), to show how a failing spec reads: "
              "gain FAILs at the three 125 degC conditions and passes at the other six. The other limits hold.")


def binomial_tail(k_from: int, k_to: int, n: int, p: float) -> float:
    """P(k_from <= X <= k_to) for X ~ Binomial(n, p), term by term in log space."""
    if p <= 0.0:
        return 1.0 if k_from == 0 else 0.0
    if p >= 1.0:
        return 1.0 if k_to == n else 0.0
    total = 0.0
    for k in range(k_from, k_to + 1):
        total += math.exp(math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
                          + k * math.log(p) + (n - k) * math.log1p(-p))
    return total


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="local/demo")
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    store = out / "opamp_characterize.sqlite"
    cb.remove_store(store)  # every run measures afresh instead of resuming
    spec = cb.load_spec(SPEC)
    print(f"{spec.title}: {len(spec.conditions)} conditions ({', '.join(c.name for c in spec.conditions)}) x "
          f"{spec.monte_carlo_count} Monte Carlo draws, from {SPEC.relative_to(HERE.parent)}")
    began = time.monotonic()
    found = cb.characterize(spec, out=out / "opamp_datasheet", store=store, progress=True)
    seconds = time.monotonic() - began
    sheet = found.datasheet
    print(spec_table(sheet))
    print(f"{sheet.case_count} cases ({sheet.failed_cases} failed) in {seconds:.1f} s; datasheet "
          f"{found.paths['html']} ({found.paths['html'].stat().st_size / 1e6:.1f} MB), .md, .json")
    print(DELIBERATE)
    strongest = {}
    for row in sheet.sensitivities:
        strongest.setdefault(row.measure, row)
    print("strongest sensitivity per measure: " + "; ".join(
        f"{m} <- {r.parameter} (rho {r.rank_correlation:+.2f})" for m, r in strongest.items()))
    print()

    checks: list[tuple[str, bool]] = []
    values = found.values
    ratio = values["ugbw"] / values["gbw_sin_pm"]
    ratio = ratio[np.isfinite(ratio)]
    low, high = REFINED_RATIO_RANGE
    checks.append((f"UGBW / (Gm/(2 pi Cc) sin PM) per case: {ratio.min():.4f} .. {ratio.max():.4f} in [{low}, {high}]",
                   bool(ratio.size == sheet.case_count and np.all((ratio >= low) & (ratio <= high)))))
    meas = np.array([case.scalars.get("ugbw_hz", np.nan)
                     for case in found.results.store.cases(found.results.batch_id, vectors=False)])
    gap = np.abs(values["ugbw"] / meas - 1)
    checks.append((f"module UGBW vs ngspice .meas: worst {np.nanmax(gap):.3%}",
                   bool(np.nanmax(gap) <= MEAS_UGBW_TOLERANCE)))
    alpha = (1 - sheet.confidence) / 2
    worst_gap = 0.0
    inside = True
    for row in sheet.yields:
        if row.passed > 0:  # at the lower end, P(X >= passed) = alpha
            worst_gap = max(worst_gap, abs(binomial_tail(row.passed, row.total, row.total, row.low) - alpha))
        if row.passed < row.total:  # at the upper end, P(X <= passed) = alpha
            worst_gap = max(worst_gap, abs(binomial_tail(0, row.passed, row.total, row.high) - alpha))
        inside &= row.low <= row.value <= row.high
    checks.append((f"yield intervals by their own arithmetic: binomial tails at the ends within {worst_gap:.1e} "
                   f"of {alpha:g}, each observed yield inside", worst_gap < 1e-6 and inside))
    print("Checks against theory and arithmetic:")
    for text, ok in checks:
        print(f"  [{'ok' if ok else 'FAIL'}] {text}")
    return 0 if sheet.failed_cases == 0 and all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
