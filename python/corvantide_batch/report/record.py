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

__all__ = ["Datasheet", "Histogram", "MeasureStats", "Scatter", "SensitivityRow", "SpecRow", "Waveform",
           "YieldRow", "format_value"]

SCATTER_POINTS = 2000
WAVEFORM_POINTS = 2000
HISTOGRAM_BINS = 60


@dataclass(frozen=True)
class MeasureStats:
    """One measure over one condition's cases (``condition`` "all" for every case).

    ``worst`` is the value with the least margin to the limits and
    ``worst_case`` its case index (None without limits); ``passed`` counts the
    cases within the limits (None without limits); the yield's interval is
    Clopper-Pearson at the datasheet's confidence.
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


@dataclass(frozen=True)
class SpecRow:
    """A measure's line of the limits table. ``status``: "pass" (the yield's lower
    bound reaches the target yield; without a target, every case within the
    limits), "fail" (the observed yield is below the target, or a case is out
    without a target), "unproven" (observed yield above the target, lower bound
    below it), "no limits", or "no data" (no case gave the measure)."""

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


@dataclass(frozen=True)
class YieldRow:
    """The yield of one spec (``name`` the measure) or of all together ("all specs")."""

    name: str
    passed: int
    total: int
    value: float
    low: float
    high: float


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


@dataclass(frozen=True)
class Waveform:
    """One case's vector: ``y`` against ``x`` (magnitude in dB for complex data, with ``phase_deg``)."""

    vector: str
    case: int
    label: str
    x_label: str
    log_x: bool
    x: list[float]
    y: list[float]
    phase_deg: list[float] | None = None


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


def format_value(value: float | None, unit: str = "", digits: int = 4) -> str:
    """``5.19e6, "Hz"`` -> "5.19 MHz"; SI prefixes for physical units, plain
    numbers for dB, degrees and unitless values; "-" for None or NaN."""
    if value is None or not math.isfinite(value):
        return "-"
    if unit in _PLAIN_UNITS or value == 0:
        return f"{value:.{digits}g}" + (f" {unit}" if unit else "")
    exponent = max(-15, min(12, 3 * math.floor(math.log10(abs(value)) / 3)))
    if exponent < 12 and abs(float(f"{value / 10 ** exponent:.{digits}g}")) >= 1000:
        exponent += 3  # 999.99996 shows as 1 k, not 1000
    return f"{value / 10 ** exponent:.{digits}g} {_PREFIXES[exponent]}{unit}"
