"""The datasheet's tables as rows of text, shared by the Markdown and HTML pages."""

from __future__ import annotations

from .record import Datasheet, MeasureStats, format_value

__all__ = ["condition_rows", "sensitivity_rows", "spec_rows", "yield_rows"]

SPEC_HEADER = ["measure", "min", "typ", "max", "mean", "sigma", "worst", "worst case", "worst condition",
               "yield", "Cpk", "status"]
YIELD_HEADER = ["spec", "passed", "cases", "yield", "interval"]
CONDITION_HEADER = ["condition", "measure", "cases", "mean", "sigma", "min", "max", "worst (case)", "yield", "Cpk"]
SENSITIVITY_HEADER = ["measure", "parameter", "rank correlation", "regression coefficient"]
MARKS = {"pass": "PASS", "fail": "FAIL", "unproven": "UNPROVEN", "no limits": "-", "no data": "NO DATA"}


def _percent(value: float | None) -> str:
    return "-" if value is None else f"{100 * value:.2f} %"


def _number(value: float | None, digits: int = 3) -> str:
    return "-" if value is None else f"{value:.{digits}g}"


def _yield_text(stats: MeasureStats) -> str:
    if stats.passed is None:
        return "-"
    return f"{_percent(stats.yield_value)} [{_percent(stats.yield_low)}, {_percent(stats.yield_high)}]"


def spec_rows(sheet: Datasheet) -> list[list[str]]:
    rows = []
    for spec in sheet.specs:
        o, unit = spec.overall, spec.unit
        rows.append([spec.measure, format_value(spec.lower, unit), format_value(spec.typ, unit),
                     format_value(spec.upper, unit), format_value(o.mean, unit), format_value(o.sigma, unit),
                     format_value(o.worst, unit), "-" if o.worst_case is None else str(o.worst_case),
                     spec.worst_condition or "-", _yield_text(o), _number(o.cpk), MARKS.get(spec.status, spec.status)])
    return rows


def yield_rows(sheet: Datasheet) -> list[list[str]]:
    return [[row.name, str(row.passed), str(row.total), _percent(row.value),
             f"[{_percent(row.low)}, {_percent(row.high)}]"] for row in sheet.yields]


def condition_rows(sheet: Datasheet) -> list[list[str]]:
    units = {spec.measure: spec.unit for spec in sheet.specs}
    rows = []
    for stats in sheet.per_condition:
        unit = units.get(stats.measure, "")
        worst = "-" if stats.worst_case is None else f"{format_value(stats.worst, unit)} ({stats.worst_case})"
        rows.append([stats.condition, stats.measure, f"{stats.count}/{stats.total}", format_value(stats.mean, unit),
                     format_value(stats.sigma, unit), format_value(stats.min, unit), format_value(stats.max, unit),
                     worst, _yield_text(stats), _number(stats.cpk)])
    return rows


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
