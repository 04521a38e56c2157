"""The datasheet's tables and verdict lines as text, shared by the terminal,
the Markdown and the HTML pages."""

from __future__ import annotations

from .record import MONTE_CARLO, OVER_ALL, Datasheet, MeasureStats, SpecRow, YieldRow, format_value

__all__ = ["condition_rows", "judging_text", "missing_rows", "sensitivity_rows", "spec_rows", "verdict_headline",
           "verdict_lines", "yield_rows"]

SPEC_HEADER = ["measure", "min", "typ", "max", "worst", "worst condition", "conditions passed",
               "yield (worst condition)", "Cpk (worst condition)", "left out", "status"]
YIELD_HEADER = ["spec", "condition", "passed", "cases", "left out", "yield", "interval"]
CONDITION_HEADER = ["condition", "kind", "measure", "cases", "mean", "sigma", "min", "max", "worst (case)", "yield",
                    "Cpk", "sigma to limit", "verdict"]
MISSING_HEADER = ["case", "condition", "status", "measures", "reason"]
SENSITIVITY_HEADER = ["measure", "parameter", "rank correlation", "regression coefficient"]
MARKS = {"pass": "PASS", "fail": "FAIL", "unproven": "UNPROVEN", "incomplete": "INCOMPLETE", "missing": "MISSING",
         "no limits": "-", "no data": "NO DATA"}


def _percent(value: float | None) -> str:
    return "-" if value is None else f"{100 * value:.2f} %"


def _number(value: float | None, digits: int = 3) -> str:
    return "-" if value is None else f"{value:.{digits}g}"


def _yield_text(stats: MeasureStats) -> str:
    if stats.passed is None or stats.kind != MONTE_CARLO:
        return "-"
    return f"{_percent(stats.yield_value)} [{_percent(stats.yield_low)}, {_percent(stats.yield_high)}]"


def _row_yield(row: YieldRow | None) -> str:
    if row is None:
        return "-"
    return f"{_percent(row.value)} [{_percent(row.low)}, {_percent(row.high)}] at {row.condition}"


def spec_rows(sheet: Datasheet) -> list[list[str]]:
    rows = []
    for spec in sheet.specs:
        unit = spec.unit
        empty = sum(s.status == "missing" for s in sheet.per_condition if s.measure == spec.measure)
        total = spec.conditions_judged + empty  # conditions without a value count, as not passed
        judged = f"{spec.conditions_passed}/{total}" if total else "-"
        cpk = f"{_number(spec.cpk)} at {spec.cpk_condition}" if spec.cpk is not None else "-"
        rows.append([spec.measure, format_value(spec.lower, unit), format_value(spec.typ, unit),
                     format_value(spec.upper, unit), format_value(spec.worst, unit), spec.worst_condition or "-",
                     judged, _row_yield(spec.worst_yield), cpk, str(spec.missing) if spec.missing else "-",
                     MARKS.get(spec.status, spec.status)])
    return rows


def _limits_text(spec: SpecRow) -> str:
    parts = []
    if spec.lower is not None:
        parts.append(f"min {format_value(spec.lower, spec.unit)}")
    if spec.upper is not None:
        parts.append(f"max {format_value(spec.upper, spec.unit)}")
    return ", ".join(parts)


def verdict_headline(sheet: Datasheet) -> str:
    """"PASS: every spec passes at every condition", "FAIL: gain, ugbw" ..."""
    mark = MARKS.get(sheet.verdict, sheet.verdict.upper() or "-")
    named = {status: [spec.measure for spec in sheet.specs if spec.status == status]
             for status in ("fail", "incomplete", "no data", "unproven")}
    if sheet.verdict == "pass":
        return f"{mark}: every spec passes at every condition"
    if sheet.verdict == "fail":
        return f"{mark}: {', '.join(named['fail'])} fail{'s' if len(named['fail']) == 1 else ''}"
    if sheet.verdict == "incomplete":
        who = named["incomplete"] + named["no data"]
        return (f"{mark}: {sheet.missing_total} case{'s' if sheet.missing_total != 1 else ''} failed or gave no "
                "value" + (f" ({', '.join(who)})" if who else ""))
    if sheet.verdict == "unproven":
        return f"{mark}: the yield of {', '.join(named['unproven'])} is not shown to reach the target"
    return "no limits: nothing is judged"


def verdict_lines(sheet: Datasheet) -> list[str]:
    """One line per spec with limits: its verdict, over how many conditions, and
    "worst X at CONDITION"; the worst condition's yield for a Monte Carlo and
    the pooled one named as such; then the line on left-out cases."""
    lines = []
    for spec in sheet.specs:
        if spec.lower is None and spec.upper is None:  # reported, not judged
            continue
        mark = MARKS.get(spec.status, spec.status)
        if spec.status == "no data":
            lines.append(f"{spec.measure}: {mark}: no case gave it ({_limits_text(spec)})")
            continue
        failing = [s.condition for s in sheet.per_condition if s.measure == spec.measure and s.status == "fail"]
        empty = sum(s.status == "missing" for s in sheet.per_condition if s.measure == spec.measure)
        if spec.conditions_passed == spec.conditions_judged and not empty:
            where = f"at every condition ({spec.conditions_judged})"
        else:
            where = f"at {spec.conditions_passed} of {spec.conditions_judged + empty} conditions"
        text = (f"{spec.measure}: {mark}, passes {where}; worst {format_value(spec.worst, spec.unit)} at "
                f"{spec.worst_condition} ({_limits_text(spec)})")
        unproven = sum(s.status == "unproven" for s in sheet.per_condition if s.measure == spec.measure)
        if unproven:
            text += (f"; unproven at {unproven} (the yield's lower bound below the target "
                     f"{100 * (sheet.target_yield or 0):g} %)")
        if failing:
            more = f" and {len(failing) - 5} more" if len(failing) > 5 else ""
            text += f"; fails at {', '.join(failing[:5])}{more}"
        if empty:
            text += f"; no value at {empty} condition{'s' if empty != 1 else ''}"
        if spec.missing:
            text += f"; {spec.missing} case{'s' if spec.missing != 1 else ''} left out (failed or no value)"
        lines.append(text)
        if spec.worst_yield is not None:
            lines.append(f"  yield {spec.measure} at the worst condition, {spec.worst_yield.condition}: "
                         f"{_yield_sentence(spec.worst_yield, sheet.confidence)}")
            pooled = next((r for r in sheet.yields if r.name == spec.measure and r.condition == OVER_ALL), None)
            if pooled is not None:
                lines.append(f"  yield {spec.measure} {OVER_ALL}: {_yield_sentence(pooled, sheet.confidence)}")
    if sheet.missing_total:
        lines.append(f"{sheet.missing_total} case{'s' if sheet.missing_total != 1 else ''} failed or gave no value, "
                     "left out of the statistics and the yields: " + ", ".join(
                         f"case {m.case} ({m.status}) at {m.condition}" for m in sheet.missing_cases[:5])
                     + (" ..." if sheet.missing_total > 5 else ""))
    return lines


def _yield_sentence(row: YieldRow, confidence: float) -> str:
    return (f"{row.passed}/{row.total} = {_percent(row.value)} [{_percent(row.low)}, {_percent(row.high)}] "
            f"at {100 * confidence:g} % confidence" + (f", {row.excluded} left out" if row.excluded else ""))


def judging_text(sheet: Datasheet) -> str:
    """How the page judges: corners one by one, Monte Carlo conditions by their yield."""
    target = (f"a Monte Carlo condition passes when its yield's one-sided lower bound reaches the target "
              f"yield {100 * sheet.target_yield:g} %" if sheet.target_yield is not None
              else "a Monte Carlo condition passes when every draw is within the limits")
    return (f"A corner condition passes when its value is within the limits; {target} (exact Clopper-Pearson "
            f"intervals at {100 * sheet.confidence:g} % confidence). A spec passes when every condition passes "
            "and every case gave its value.")


def yield_rows(sheet: Datasheet) -> list[list[str]]:
    return [[row.name, row.condition, str(row.passed), str(row.total), str(row.excluded) if row.excluded else "-",
             _percent(row.value), f"[{_percent(row.low)}, {_percent(row.high)}]"] for row in sheet.yields]


def _sigma_to_limit(stats: MeasureStats) -> str:
    present = [value for value in (stats.sigma_to_lower, stats.sigma_to_upper) if value is not None]
    return _number(min(present)) if present else "-"


def condition_rows(sheet: Datasheet) -> list[list[str]]:
    units = {spec.measure: spec.unit for spec in sheet.specs}
    rows = []
    for stats in sheet.per_condition:
        unit = units.get(stats.measure, "")
        worst = "-" if stats.worst_case is None else f"{format_value(stats.worst, unit)} ({stats.worst_case})"
        rows.append([stats.condition, stats.kind, stats.measure, f"{stats.count}/{stats.total}",
                     format_value(stats.mean, unit), format_value(stats.sigma, unit), format_value(stats.min, unit),
                     format_value(stats.max, unit), worst, _yield_text(stats), _number(stats.cpk),
                     _sigma_to_limit(stats), MARKS.get(stats.status, stats.status)])
    return rows


def missing_rows(sheet: Datasheet) -> list[list[str]]:
    return [[str(m.case), m.condition, m.status, ", ".join(m.measures), m.message or "-"] for m in sheet.missing_cases]


def sensitivity_rows(sheet: Datasheet, per_measure: int = 5) -> list[list[str]]:
    rows = []
    shown: dict[str, int] = {}
    for item in sheet.sensitivities:
        if shown.get(item.measure, 0) >= per_measure:
            continue
        shown[item.measure] = shown.get(item.measure, 0) + 1
        rows.append([item.measure, item.parameter, f"{item.rank_correlation:+.3f}",
                     f"{item.regression_coefficient:+.3f}"])
    return rows
