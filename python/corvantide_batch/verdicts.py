"""Verdicts of a characterisation, condition by condition, as a sign-off has them.

* A corner condition (one case, no draws) passes when its value lies within
  the limits and fails otherwise; it is never "unproven".
* A Monte Carlo condition (the draws) is judged by its yield over the cases
  that gave the measure, with its exact interval: with a target yield it
  passes when the one-sided Clopper-Pearson lower bound at the confidence
  reaches the target (the claim "yield >= target" that ``sample_size`` plans
  the cases for), fails when the observed yield is below it, and is
  "unproven" in between; without a target it passes when every draw lies
  within the limits.
* A case that failed, or gave no value, is no failing part: it is left out of
  the yields and of the statistics, listed apart with its status, and keeps
  its spec from passing ("incomplete"), since nobody knows what it measured.
* A spec fails when any condition fails; its worst value is the one with the
  least margin over every case, and its worst condition is that case's
  condition. The headline yield is the worst Monte Carlo condition's; the
  pooled yield is given only as "over all conditions".
* Cpk and sigma to each limit are per condition (of at least two values).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from . import statistics
from .report.record import CORNER, MONTE_CARLO, OVER_ALL, MeasureStats, SpecRow, YieldRow
from .spec_file import Measure

__all__ = ["condition_stats", "judge_spec", "margin", "overall_verdict", "spec_yields"]


def margin(measure: Measure, values: np.ndarray) -> np.ndarray:
    """Distance of each value to the nearer limit, negative outside (inf without limits)."""
    found = np.full(values.shape, np.inf)
    if measure.lower is not None:
        found = np.minimum(found, values - measure.lower)
    if measure.upper is not None:
        found = np.minimum(found, measure.upper - values)
    return found


def condition_stats(measure: Measure, values: np.ndarray, indices: np.ndarray, condition: str, kind: str,
                    confidence: float, target: float | None) -> MeasureStats:
    """The statistics and the verdict of one measure over the cases ``indices``."""
    chosen = values[indices]
    finite = np.isfinite(chosen)
    total = int(indices.size)
    missing = total - int(finite.sum())
    if not finite.any():
        status = "missing" if measure.has_limits else "no limits"
        return MeasureStats(measure.key, condition, 0, total, None, None, None, None, None, None,
                            kind=kind, missing=missing, status=status)
    description = statistics.describe(chosen)
    fields: dict[str, Any] = {}
    status = "no limits"
    if measure.has_limits:
        distance = margin(measure, chosen)
        worst = int(np.argmin(np.where(finite, distance, np.inf)))
        passed = int(np.sum(finite & (distance >= 0)))
        estimate = statistics.yield_estimate(passed, description.count, confidence)
        fields = {"worst": float(chosen[worst]), "worst_case": int(indices[worst]), "passed": passed,
                  "yield_value": estimate.value, "yield_low": estimate.interval.low,
                  "yield_high": estimate.interval.high}
        if description.count >= 2:
            capability = statistics.process_capability(chosen, measure.lower, measure.upper)
            fields.update(cpk=capability.cpk, sigma_to_lower=capability.sigma_to_lower,
                          sigma_to_upper=capability.sigma_to_upper)
        bound = statistics.yield_lower_bound(passed, description.count, confidence)
        fields["yield_bound"] = bound
        status = _verdict(passed, description.count, bound, kind, target)
    return MeasureStats(measure.key, condition, description.count, total, description.mean,
                        description.sigma if description.count > 1 else None, description.min, description.max,
                        int(indices[description.argmin]), int(indices[description.argmax]), kind=kind, missing=missing,
                        status=status, **fields)


def _verdict(passed: int, count: int, bound: float, kind: str, target: float | None) -> str:
    if kind != MONTE_CARLO or target is None:
        return "pass" if passed == count else "fail"
    if passed / count < target:
        return "fail"
    return "pass" if bound >= target else "unproven"


def judge_spec(measure: Measure, overall: MeasureStats, by_condition: Sequence[MeasureStats],
               condition_of_case: Sequence[str], yields: Sequence[YieldRow]) -> SpecRow:
    """A measure's row of the limits table: its verdict over the conditions' verdicts (see the module)."""
    missing = sum(stats.missing for stats in by_condition)
    judged = [stats for stats in by_condition if stats.status in ("pass", "fail", "unproven")]
    if not measure.has_limits:
        status = "no limits" if overall.count else "no data"
    elif overall.count == 0:
        status = "no data"
    elif any(stats.status == "fail" for stats in judged):
        status = "fail"
    elif missing:
        status = "incomplete"
    elif any(stats.status == "unproven" for stats in judged):
        status = "unproven"
    else:
        status = "pass"
    worst_condition = (condition_of_case[overall.worst_case]
                       if measure.has_limits and overall.worst_case is not None else None)
    own = [row for row in yields if row.name == measure.key and row.condition != OVER_ALL]
    # Equal yields (0 % at three conditions, say): the one holding the worst value comes first.
    margins = {stats.condition: float(margin(measure, np.asarray([stats.worst]))[0])
               for stats in by_condition if stats.worst is not None}
    worst_yield = min(own, key=lambda row: (row.value, row.low, margins.get(row.condition, np.inf))) if own else None
    capable = [stats for stats in by_condition if stats.cpk is not None]
    lowest = min(capable, key=lambda stats: stats.cpk if stats.cpk is not None else 0.0) if capable else None
    return SpecRow(measure.key, measure.unit, f"{measure.source} {measure.name}", measure.description,
                   measure.lower, measure.typ, measure.upper, status, overall, worst_condition,
                   worst=overall.worst, worst_case=overall.worst_case,
                   conditions_passed=sum(stats.status == "pass" for stats in judged), conditions_judged=len(judged),
                   missing=missing, worst_yield=worst_yield, cpk=lowest.cpk if lowest else None,
                   cpk_condition=lowest.condition if lowest else None)


def overall_verdict(specs: Sequence[SpecRow], failed_cases: int) -> str:
    """The datasheet's verdict: "fail" when a spec fails, else "incomplete" when a
    case failed or gave no value, else "unproven", else "pass" ("no limits" when
    no spec has limits)."""
    statuses = {spec.status for spec in specs}
    if "fail" in statuses:
        return "fail"
    if "incomplete" in statuses or "no data" in statuses or failed_cases:
        return "incomplete"
    if "unproven" in statuses:
        return "unproven"
    return "pass" if "pass" in statuses else "no limits"


def spec_yields(name: str, within: np.ndarray, known: np.ndarray, groups: Sequence[np.ndarray],
                names: Sequence[str], kinds: Sequence[str], confidence: float) -> list[YieldRow]:
    """The yield of ``within`` (a case meets the limits) among the ``known`` cases
    (it gave the values) at each Monte Carlo condition, then pooled over them all
    when there are several."""
    rows: list[YieldRow] = []
    pooled: list[np.ndarray] = []
    for group, condition, kind in zip(groups, names, kinds):
        if kind != MONTE_CARLO or not group.size:
            continue
        pooled.append(group)
        rows += _row(name, within[group], known[group], condition, confidence)
    if len(pooled) > 1:
        every = np.concatenate(pooled)
        rows += _row(name, within[every], known[every], OVER_ALL, confidence)
    return rows


def _row(name: str, within: np.ndarray, known: np.ndarray, condition: str, confidence: float) -> list[YieldRow]:
    count = int(known.sum())
    if count == 0:
        return []
    estimate = statistics.yield_estimate(int((within & known).sum()), count, confidence)
    return [YieldRow(name, estimate.passed, count, estimate.value, estimate.interval.low, estimate.interval.high,
                     condition, int(known.size) - count)]


def condition_kind(condition: dict[str, Any]) -> str:
    """A condition record's kind: as given, else a Monte Carlo when it holds several cases."""
    kind = condition.get("kind")
    if kind in (CORNER, MONTE_CARLO):
        return str(kind)
    return MONTE_CARLO if int(condition.get("cases", 1)) > 1 else CORNER
