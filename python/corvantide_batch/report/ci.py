"""The verdicts for CI systems: a JUnit XML file with one test per spec and
condition (the measured value, the limits and the verdict), and a compact
JSON record of the verdicts.

A condition that passes is a passed test; one that fails, or whose Monte
Carlo yield is unproven, a test with a ``<failure>``; one whose cases failed
or gave no value a test with an ``<error>`` naming their statuses. The XML is
built with ``xml.etree``, so names and messages are escaped whatever they hold.
"""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree
from typing import Any

from .record import MONTE_CARLO, Datasheet, MeasureStats, SpecRow, _finite_or_none, format_value

__all__ = ["render_junit", "verdict_record"]


def _limits(spec: SpecRow) -> str:
    parts = []
    if spec.lower is not None:
        parts.append(f"min {format_value(spec.lower, spec.unit)}")
    if spec.upper is not None:
        parts.append(f"max {format_value(spec.upper, spec.unit)}")
    return ", ".join(parts) or "no limits"


def _measured(stats: MeasureStats, unit: str, confidence: float) -> str:
    if stats.count == 0:
        return "no value"
    if stats.kind == MONTE_CARLO and stats.yield_value is not None:
        return (f"yield {stats.passed}/{stats.count} = {100 * stats.yield_value:.2f} % "
                f"[{100 * (stats.yield_low or 0):.2f} %, {100 * (stats.yield_high or 0):.2f} %] at "
                f"{100 * confidence:g} % confidence; worst {format_value(stats.worst, unit)}")
    return f"value {format_value(stats.worst if stats.worst is not None else stats.mean, unit)}"


def render_junit(sheet: Datasheet) -> str:
    """The JUnit XML text: a test suite named after the datasheet, a test per spec and condition."""
    by_spec = {spec.measure: spec for spec in sheet.specs if spec.lower is not None or spec.upper is not None}
    suite = ElementTree.Element("testsuite", name=sheet.title)
    counts = {"tests": 0, "failures": 0, "errors": 0}
    missing_by_condition: dict[str, list[str]] = {}
    for item in sheet.missing_cases:
        missing_by_condition.setdefault(item.condition, []).append(f"case {item.case} {item.status}")
    for stats in sheet.per_condition:
        spec = by_spec.get(stats.measure)
        if spec is None:
            continue
        counts["tests"] += 1
        case = ElementTree.SubElement(suite, "testcase", classname=f"{sheet.title}.{stats.measure}",
                                      name=f"{stats.measure} at {stats.condition}")
        properties = ElementTree.SubElement(case, "properties")
        value = stats.worst if stats.worst is not None else stats.mean
        for name, item in (("value", value), ("min", spec.lower), ("max", spec.upper), ("unit", spec.unit),
                           ("kind", stats.kind), ("verdict", stats.status),
                           ("yield", stats.yield_value if stats.kind == MONTE_CARLO else None)):
            if item is not None and item != "":
                ElementTree.SubElement(properties, "property", name=name,
                                       value=repr(item) if isinstance(item, float) else str(item))
        measured = _measured(stats, spec.unit, sheet.confidence)
        text = f"{stats.measure} at {stats.condition}: {measured}; limits {_limits(spec)}; {stats.status.upper()}"
        if stats.status in ("fail", "unproven"):
            counts["failures"] += 1
            ElementTree.SubElement(case, "failure", message=text, type=stats.status)
        elif stats.missing:
            counts["errors"] += 1
            reasons = missing_by_condition.get(stats.condition, [])
            ElementTree.SubElement(case, "error", message=f"{text}; {stats.missing} of {stats.total} cases failed "
                                   f"or gave no value: {', '.join(reasons[:10]) or 'see the datasheet'}",
                                   type="missing")
        ElementTree.SubElement(case, "system-out").text = text
    for name, number in counts.items():
        suite.set(name, str(number))
    ElementTree.indent(suite)
    return '<?xml version="1.0" encoding="utf-8"?>\n' + ElementTree.tostring(suite, encoding="unicode") + "\n"


def verdict_record(sheet: Datasheet, passed: bool) -> dict[str, Any]:
    """The verdicts as plain data: per spec its status, worst value and condition,
    the worst condition's yield, and every condition's verdict; the left-out cases."""
    specs = []
    for spec in sheet.specs:
        conditions = [{"condition": s.condition, "kind": s.kind, "status": s.status, "cases": s.total,
                       "values": s.count, "worst": s.worst, "mean": s.mean, "yield": s.yield_value,
                       "yield_low": s.yield_low, "yield_high": s.yield_high, "cpk": s.cpk}
                      for s in sheet.per_condition if s.measure == spec.measure]
        worst_yield = None
        if spec.worst_yield is not None:
            row = spec.worst_yield
            worst_yield = {"condition": row.condition, "passed": row.passed, "cases": row.total,
                           "yield": row.value, "low": row.low, "high": row.high}
        specs.append({"measure": spec.measure, "unit": spec.unit, "min": spec.lower, "typ": spec.typ,
                      "max": spec.upper, "status": spec.status, "worst": spec.worst,
                      "worst_condition": spec.worst_condition, "conditions_passed": spec.conditions_passed,
                      "conditions_judged": spec.conditions_judged, "left_out": spec.missing,
                      "worst_condition_yield": worst_yield, "conditions": conditions})
    missing = [{"case": m.case, "condition": m.condition, "status": m.status, "reason": m.message}
               for m in sheet.missing_cases]
    return _finite_or_none({
            "title": sheet.title, "passed": passed, "verdict": sheet.verdict, "cases": sheet.case_count, "failed_cases": sheet.failed_cases,
            "confidence": sheet.confidence, "target_yield": sheet.target_yield, "specs": specs,
            "left_out_cases": missing, "left_out_total": sheet.missing_total})
