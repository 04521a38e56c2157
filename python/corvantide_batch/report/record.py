"""The datasheet as data: one record that the JSON, Markdown and HTML pages
are all rendered from, so that they cannot disagree.

Everything in it is plain numbers, strings and lists (JSON-ready through
``Datasheet.to_dict``, where non-finite numbers become null). The plots'
data are reduced here, not in the page: histograms are binned (counts per
bin), scatter plots hold a seeded sample of at most ``SCATTER_POINTS``
cases, waveforms at most ``WAVEFORM_POINTS`` points each, so the page stays
small and quick at any number of cases.
"""

from __future__ import annotations

import dataclasses
import json
import math
from dataclasses import dataclass, field
from typing import Any

__all__ = ["ConditionLine", "ConditionPlot", "Datasheet", "Histogram", "MeasureStats", "MissingCase", "Scatter",
           "SensitivityRow", "SpecRow", "Waveform", "YieldRow", "format_value", "is_plain_unit"]

SCATTER_POINTS = 2000
WAVEFORM_POINTS = 2000
HISTOGRAM_BINS = 60
MISSING_LISTED = 100

CORNER = "corner"
MONTE_CARLO = "monte carlo"
OVER_ALL = "over all conditions"


@dataclass(frozen=True)
class MeasureStats:
    """One measure over one condition's cases (``condition`` "all" for every case).

    ``total`` counts the condition's cases, ``count`` those that gave the
    measure; the ``missing`` others (failed, or without the measure) are left
    out of everything else here. ``worst`` is the value with the least margin
    to the limits and ``worst_case`` its case index (None without limits);
    ``passed`` counts the cases within the limits (None without limits); the
    yield (of the ``count`` cases) has its Clopper-Pearson interval at the
    datasheet's confidence, ``yield_bound`` its one-sided lower bound (what a
    target yield is judged by). ``kind`` is "corner" (one case, judged by its value)
    or "monte carlo" (draws, judged by their yield); ``status`` the condition's
    verdict: "pass", "fail", "unproven" (Monte Carlo only), "missing" (no case
    gave the measure) or "no limits".
    """

    measure: str
    condition: str
    count: int
    total: int
    mean: float | None
    sigma: float | None
    min: float | None
    max: float | None
    min_case: int | None
    max_case: int | None
    worst: float | None = None
    worst_case: int | None = None
    passed: int | None = None
    yield_value: float | None = None
    yield_low: float | None = None
    yield_high: float | None = None
    cpk: float | None = None
    sigma_to_lower: float | None = None
    sigma_to_upper: float | None = None
    kind: str = ""
    missing: int = 0
    status: str = ""
    yield_bound: float | None = None


@dataclass(frozen=True)
class SpecRow:
    """A measure's line of the limits table, judged condition by condition.

    ``status``: "fail" when a condition fails (a corner's value out of the
    limits; a Monte Carlo condition's yield below the target, or without a
    target a draw out of the limits), else "incomplete" when a case failed or
    gave no value (``missing`` of them), else "unproven" when a Monte Carlo
    condition's yield interval straddles the target, else "pass"; "no limits",
    or "no data" (no case gave the measure). ``worst`` is the value with the
    least margin over every case and ``worst_condition`` the condition of that
    case. ``conditions_passed`` of ``conditions_judged`` conditions passed.
    ``worst_yield`` is the Monte Carlo condition with the lowest yield (None
    without Monte Carlo), ``cpk`` the lowest Cpk of a condition and
    ``cpk_condition`` that condition. ``overall`` pools every case (the
    yield and Cpk in it are "over all conditions", not a verdict).
    """

    measure: str
    unit: str
    source: str
    description: str
    lower: float | None
    typ: float | None
    upper: float | None
    status: str
    overall: MeasureStats
    worst_condition: str | None = None
    worst: float | None = None
    worst_case: int | None = None
    conditions_passed: int = 0
    conditions_judged: int = 0
    missing: int = 0
    worst_yield: YieldRow | None = None
    cpk: float | None = None
    cpk_condition: str | None = None


@dataclass(frozen=True)
class YieldRow:
    """The yield of one spec (``name`` the measure) or of all together ("all specs")
    at one Monte Carlo ``condition``, or pooled ("over all conditions"): ``passed``
    of the ``total`` cases that gave a value; ``excluded`` cases failed or gave none."""

    name: str
    passed: int
    total: int
    value: float
    low: float
    high: float
    condition: str = OVER_ALL
    excluded: int = 0


@dataclass(frozen=True)
class MissingCase:
    """A case that failed (``status`` the batch's status name) or gave no value for
    some ``measures`` (``status`` "no value"), with the reason."""

    case: int
    condition: str
    status: str
    message: str
    measures: list[str]


@dataclass(frozen=True)
class ConditionLine:
    """One line of a condition plot: a corner (and the other swept values), a
    point per value of the variable (the corners' names against "corner");
    for Monte Carlo conditions ``y`` is the mean and ``y_min``/``y_max`` the
    range of the draws."""

    name: str
    x: list[float] | list[str]
    y: list[float]
    y_min: list[float] | None = None
    y_max: list[float] | None = None


@dataclass(frozen=True)
class ConditionPlot:
    """A measure against one swept variable, one line per corner; or, without a
    swept variable, against "corner" (a category axis), one line."""

    measure: str
    unit: str
    variable: str
    variable_unit: str
    lines: list[ConditionLine]
    lower: float | None = None
    typ: float | None = None
    upper: float | None = None


@dataclass(frozen=True)
class SensitivityRow:
    measure: str
    parameter: str
    rank_correlation: float
    regression_coefficient: float


@dataclass(frozen=True)
class Histogram:
    measure: str
    unit: str
    edges: list[float]
    counts: list[int]
    lower: float | None = None
    typ: float | None = None
    upper: float | None = None


@dataclass(frozen=True)
class Scatter:
    """A measure against a parameter over ``len(x)`` of ``total`` cases (a seeded sample)."""

    measure: str
    parameter: str
    unit: str
    x: list[float]
    y: list[float]
    total: int
    lower: float | None = None
    upper: float | None = None
    parameter_unit: str = ""


@dataclass(frozen=True)
class Waveform:
    """One case's vector: ``y`` against ``x`` (magnitude in dB for complex data, with
    ``phase_deg``); ``x_unit`` and ``y_unit`` are the axes' units ("s", "Hz", "V", "A")."""

    vector: str
    case: int
    label: str
    x_label: str
    log_x: bool
    x: list[float]
    y: list[float]
    phase_deg: list[float] | None = None
    x_unit: str = ""
    y_unit: str = ""


@dataclass(frozen=True)
class Datasheet:
    title: str
    source: str
    created: str
    simulator: str
    store: str
    batch_id: int
    case_count: int
    failed_cases: int
    confidence: float
    target_yield: float | None
    cases_needed: int | None
    conditions: list[dict[str, Any]]
    monte_carlo: dict[str, Any]
    specs: list[SpecRow]
    per_condition: list[MeasureStats]
    yields: list[YieldRow]
    sensitivities: list[SensitivityRow]
    histograms: list[Histogram] = field(default_factory=list)
    scatters: list[Scatter] = field(default_factory=list)
    waveforms: list[Waveform] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    missing_cases: list[MissingCase] = field(default_factory=list)
    missing_total: int = 0
    condition_plots: list[ConditionPlot] = field(default_factory=list)
    verdict: str = ""  # "pass", "fail", "incomplete", "unproven" or "no limits" (corvantide_batch.verdicts)

    def to_dict(self) -> dict[str, Any]:
        return _finite_or_none(dataclasses.asdict(self))

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=1, allow_nan=False)


def _finite_or_none(value: Any) -> Any:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _finite_or_none(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_finite_or_none(item) for item in value]
    return value


_PREFIXES = {-15: "f", -12: "p", -9: "n", -6: "u", -3: "m", 0: "", 3: "k", 6: "M", 9: "G", 12: "T"}
_PLAIN_UNITS = {"", "dB", "deg", "%", "V/V", "degC", "C"}


def is_plain_unit(unit: str) -> bool:
    """dB, degrees, percent and unitless values read as plain numbers, without SI prefixes."""
    return unit in _PLAIN_UNITS


def format_value(value: float | None, unit: str = "", digits: int = 4) -> str:
    """``5.19e6, "Hz"`` -> "5.19 MHz"; SI prefixes for physical units, plain
    numbers for dB, degrees and unitless values; "-" for None or NaN."""
    if value is None or not math.isfinite(value):
        return "-"
    if is_plain_unit(unit) or value == 0:
        return f"{value:.{digits}g}" + (f" {unit}" if unit else "")
    exponent = max(-15, min(12, 3 * math.floor(math.log10(abs(value)) / 3)))
    if exponent < 12 and abs(float(f"{value / 10 ** exponent:.{digits}g}")) >= 1000:
        exponent += 3  # 999.99996 shows as 1 k, not 1000
    return f"{value / 10 ** exponent:.{digits}g} {_PREFIXES[exponent]}{unit}"
