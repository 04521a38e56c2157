"""The data of the datasheet's plots, reduced from the cases so that the page
stays small at any number of them: histograms over the data's own range,
each measure against each swept variable (a line per corner), scatter plots
of the strongest sensitivities (a seeded sample) and waveforms."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ._vector_names import find_vector
from .report.record import (HISTOGRAM_BINS, MONTE_CARLO, SCATTER_POINTS, WAVEFORM_POINTS, ConditionLine,
                            ConditionPlot, Histogram, Scatter, SensitivityRow, Waveform)
from .results import CaseResult
from .spec_file import Measure

__all__ = ["condition_plots", "histogram", "scatters", "vector_unit", "waveform"]

SCATTERS = 4


def histogram(measure: Measure, values: np.ndarray) -> Histogram:
    """The finite values binned over their own range (limits outside it are not
    stretched into the axis: a narrow spread between far limits stays readable)."""
    finite = values[np.isfinite(values)]
    low, high = float(finite.min()), float(finite.max())
    if high - low <= 1e-9 * max(abs(low), abs(high)):  # (nearly) one value: a bin around it
        centre, half = (low + high) / 2, 0.5 * (abs(low + high) / 2 * 1e-6 or 1.0)
        low, high = centre - half, centre + half
    counts, edges = np.histogram(finite, bins=HISTOGRAM_BINS, range=(low, high))
    return Histogram(measure.key, measure.unit, edges.tolist(), counts.tolist(), measure.lower, measure.typ,
                     measure.upper)


def condition_plots(measures: Sequence[Measure], values: Mapping[str, np.ndarray], condition_of: np.ndarray,
                    conditions: Sequence[dict[str, Any]], swept: Sequence[str],
                    units: Mapping[str, str]) -> list[ConditionPlot]:
    """For each measure and each numeric swept variable: a line per corner and
    other swept values, a point per condition (a Monte Carlo condition's
    mean, with the range of its draws). Corner conditions and Monte Carlo
    conditions make separate lines."""
    plots: list[ConditionPlot] = []
    numeric = [name for name in swept
               if all(_is_number(c["values"].get(name)) for c in conditions if name in c["values"])]
    corners = list(dict.fromkeys(c.get("corner") or "" for c in conditions))
    if not numeric and len(corners) > 1 and all(corners):  # corners only: each measure per corner
        return [plot for measure in measures
                if (plot := _per_corner(measure, np.asarray(values[measure.key], dtype=float), condition_of,
                                        conditions)) is not None]
    for measure in measures:
        array = np.asarray(values[measure.key], dtype=float)
        for variable in numeric:
            lines: dict[str, dict[str, list[float]]] = {}
            for index, condition in enumerate(conditions):
                if variable not in condition["values"]:
                    continue
                chosen = array[condition_of == index]
                chosen = chosen[np.isfinite(chosen)]
                if not chosen.size:
                    continue
                others = [f"{name}={condition['values'][name]}" for name in swept
                          if name != variable and name in condition["values"]]
                name = " ".join([condition.get("corner") or "", *others]).strip() or measure.key
                if condition.get("kind") == MONTE_CARLO and chosen.size > 1:
                    name += " (Monte Carlo mean, min-max)"
                line = lines.setdefault(name, {"x": [], "y": [], "low": [], "high": []})
                line["x"].append(float(condition["values"][variable]))
                line["y"].append(float(chosen.mean()))
                line["low"].append(float(chosen.min()))
                line["high"].append(float(chosen.max()))
            if not lines:
                continue
            built = []
            for name, line in lines.items():
                order = np.argsort(line["x"], kind="stable")
                pick = [[line[key][i] for i in order] for key in ("x", "y", "low", "high")]
                spread = any(a != b for a, b in zip(pick[2], pick[3]))
                built.append(ConditionLine(name, pick[0], pick[1], pick[2] if spread else None,
                                           pick[3] if spread else None))
            plots.append(ConditionPlot(measure.key, measure.unit, variable, units.get(variable, ""), built,
                                       measure.lower, measure.typ, measure.upper))
    return plots


def _per_corner(measure: Measure, array: np.ndarray, condition_of: np.ndarray,
                conditions: Sequence[dict[str, Any]]) -> ConditionPlot | None:
    """One line over the corners (a category axis): each condition's mean and range."""
    lines: dict[str, dict[str, list[Any]]] = {}
    for index, condition in enumerate(conditions):
        chosen = array[condition_of == index]
        chosen = chosen[np.isfinite(chosen)]
        if not chosen.size:
            continue
        name = measure.key + (" (Monte Carlo mean, min-max)" if condition.get("kind") == MONTE_CARLO
                              and chosen.size > 1 else "")
        line = lines.setdefault(name, {"x": [], "y": [], "low": [], "high": []})
        line["x"].append(str(condition["corner"]))
        line["y"].append(float(chosen.mean()))
        line["low"].append(float(chosen.min()))
        line["high"].append(float(chosen.max()))
    if not lines:
        return None
    built = [ConditionLine(name, line["x"], line["y"], line["low"], line["high"]) for name, line in lines.items()]
    return ConditionPlot(measure.key, measure.unit, "corner", "", built, measure.lower, measure.typ, measure.upper)


def _is_number(value: Any) -> bool:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return math.isfinite(value)
    if isinstance(value, str):
        try:
            return math.isfinite(float(value))
        except ValueError:
            return False
    return False


def scatters(measures: Sequence[Measure], values: Mapping[str, np.ndarray], varied: Mapping[str, np.ndarray],
             rows: Sequence[SensitivityRow], units: Mapping[str, str]) -> list[Scatter]:
    """The strongest sensitivity of each measure (at most ``SCATTERS``), as a seeded sample of cases."""
    strongest: dict[str, SensitivityRow] = {}
    for row in rows:  # rows are strongest first within each measure
        strongest.setdefault(row.measure, row)
    chosen = sorted(strongest.values(), key=lambda row: -abs(row.rank_correlation))[:SCATTERS]
    by_key = {measure.key: measure for measure in measures}
    found = []
    for row in chosen:
        y = np.asarray(values[row.measure], dtype=float)
        x = np.asarray(varied[row.parameter], dtype=float)
        keep = np.flatnonzero(np.isfinite(x) & np.isfinite(y))
        if keep.size > SCATTER_POINTS:
            keep = np.sort(np.random.default_rng(0).choice(keep, SCATTER_POINTS, replace=False))
        measure = by_key[row.measure]
        found.append(Scatter(row.measure, row.parameter, measure.unit, x[keep].tolist(), y[keep].tolist(),
                             int(np.isfinite(y).sum()), measure.lower, measure.upper,
                             parameter_unit=units.get(row.parameter, "")))
    return found


def vector_unit(name: str) -> str:
    """The unit of a simulator vector by its name: v(...) volts, i(...) and #branch amperes."""
    lowered = name.lower()
    if lowered.startswith("v(") or lowered.startswith("v:"):
        return "V"
    if lowered.startswith("i(") or lowered.endswith("#branch") or lowered.startswith("i:"):
        return "A"
    return ""


def waveform(case: CaseResult, name: str, label: str) -> Waveform | None:
    """One case's vector against its scale (frequency or time), at most ``WAVEFORM_POINTS`` points."""
    key = find_vector(case.vectors, name)
    if key is None:
        return None
    data = np.asarray(case.vectors[key])
    if data.size < 2:  # a scalar has no waveform to overlay
        return None
    scale_name = "frequency" if "frequency" in case.vectors else ("time" if "time" in case.vectors else "")
    scale = np.asarray(case.vectors[scale_name]).real if scale_name else np.arange(data.size, dtype=float)
    if scale.shape != data.shape:
        scale_name, scale = "", np.arange(data.size, dtype=float)
    step = max(1, math.ceil(data.size / WAVEFORM_POINTS))
    data, scale = data[::step], scale[::step]
    x_unit = {"frequency": "Hz", "time": "s"}.get(scale_name, "")
    if np.iscomplexobj(data):
        with np.errstate(divide="ignore"):
            magnitude = 20 * np.log10(np.abs(data))
        phase = np.degrees(np.unwrap(np.angle(data)))
        return Waveform(key, case.index, label, "frequency", True, scale.tolist(), magnitude.tolist(),
                        phase.tolist(), x_unit="Hz", y_unit="dB")
    return Waveform(key, case.index, label, scale_name or "point", False, scale.tolist(), data.real.tolist(),
                    x_unit=x_unit, y_unit=vector_unit(key))
