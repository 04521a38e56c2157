"""The datasheet's plotly figures as plain dicts (data and layout): histograms
with the limits marked where they fall inside the data's range, each measure
against each swept variable with a line per corner and the limits drawn,
scatter plots of the strongest sensitivities, and waveforms.

Every axis reads in SI prefixes with its unit (1.5GHz, 200mV, 2.7p; never
plotly's "1.5B" for billions); dB, degrees and percent axes plain.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from .record import ConditionPlot, Histogram, Scatter, Waveform, format_value, is_plain_unit

__all__ = ["axis", "condition_figure", "histogram_figure", "scatter_figure", "waveform_figures"]

LIMIT_COLOURS = {"min": "#cc3311", "typ": "#228833", "max": "#cc3311"}
CORNER_COLOURS = ["#4477aa", "#ee6677", "#228833", "#ccbb44", "#66ccee", "#aa3377", "#bbbbbb", "#000000"]
DASHES = ["solid", "dash", "dot", "dashdot", "longdash", "longdashdot"]
SHOWN_UNITS = {"degC": "°C", "deg": "°", "ohm": "Ω"}


def axis(title: str, unit: str, **extra: Any) -> dict[str, Any]:
    """An axis titled "title [unit]"; ticks in SI prefixes with the unit for physical units."""
    shown = SHOWN_UNITS.get(unit, unit)
    found: dict[str, Any] = {"title": {"text": f"{title} [{shown}]" if shown else title}, "automargin": True}
    if unit and is_plain_unit(unit):  # dB, degrees, percent: plain numbers
        found.update(exponentformat="none", hoverformat=".5g")
    else:  # SI prefixes, unitless values too (2.7p, not 0.0000000000027)
        found.update(exponentformat="SI", ticksuffix=shown, hoverformat=".4s")
    found.update(extra)
    return found


def _layout(title: str, x_axis: dict[str, Any], y_axis: dict[str, Any], **extra: Any) -> dict[str, Any]:
    layout: dict[str, Any] = {"title": {"text": title, "x": 0.01, "xanchor": "left", "font": {"size": 14}},
                              "xaxis": x_axis, "yaxis": y_axis, "margin": {"l": 70, "r": 20, "t": 50, "b": 50},
                              "template": "plotly_white", "height": 360, "width": 580}
    layout.update(extra)
    return layout


def _vertical(value: float, name: str) -> dict[str, Any]:
    return {"type": "line", "x0": value, "x1": value, "yref": "paper", "y0": 0, "y1": 1,
            "line": {"color": LIMIT_COLOURS[name], "dash": "dash" if name != "typ" else "dot"}}


def _horizontal(value: float, name: str) -> dict[str, Any]:
    return {"type": "line", "xref": "paper", "x0": 0, "x1": 1, "y0": value, "y1": value,
            "line": {"color": LIMIT_COLOURS[name], "dash": "dash" if name != "typ" else "dot"}}


def _limits(lower: float | None, typ: float | None, upper: float | None) -> list[tuple[str, float]]:
    return [(name, value) for name, value in (("min", lower), ("typ", typ), ("max", upper)) if value is not None]


def histogram_figure(item: Histogram) -> dict[str, Any]:
    """The bins over the data's range; a limit inside it is a dashed line, one
    outside it is named in a note at the plot's corner."""
    centres = [(a + b) / 2 for a, b in zip(item.edges[:-1], item.edges[1:])]
    widths = [b - a for a, b in zip(item.edges[:-1], item.edges[1:])]
    trace = {"type": "bar", "x": centres, "y": item.counts, "width": widths, "name": item.measure,
             "marker": {"color": "#4477aa"}}
    low, high = item.edges[0], item.edges[-1]
    shapes, outside = [], []
    for name, value in _limits(item.lower, item.typ, item.upper):
        if low <= value <= high:
            shapes.append(_vertical(value, name))
        else:
            side = "below" if value < low else "above"
            outside.append(f"{name} {format_value(value, item.unit)} ({side} the range)")
    annotations = [{"text": "; ".join(outside), "xref": "paper", "yref": "paper", "x": 1, "y": 1.02,
                    "xanchor": "right", "yanchor": "bottom", "showarrow": False, "font": {"size": 10}}
                   ] if outside else []
    layout = _layout(f"{item.measure}: {sum(item.counts)} cases", axis(item.measure, item.unit), axis("cases", ""),
                     shapes=shapes, annotations=annotations, bargap=0)
    return {"data": [trace], "layout": layout}


def condition_figure(item: ConditionPlot) -> dict[str, Any]:
    """A line per corner against the swept variable (Monte Carlo conditions: the
    mean with the draws' range as error bars), the limits as dashed lines."""
    traces = []
    corners: list[str] = []
    others: list[str] = []
    for line in item.lines:
        corner, _, rest = line.name.partition(" ")
        corner = corner if "=" not in corner else ""
        rest = line.name if not corner else rest
        corners += [corner] if corner not in corners else []
        others += [rest] if rest not in others else []
        trace: dict[str, Any] = {"type": "scatter", "mode": "lines+markers", "x": line.x, "y": line.y,
                                 "name": line.name,
                                 "line": {"color": CORNER_COLOURS[corners.index(corner) % len(CORNER_COLOURS)],
                                          "dash": DASHES[others.index(rest) % len(DASHES)]}}
        if line.y_min is not None and line.y_max is not None:
            trace["error_y"] = {"type": "data", "symmetric": False,
                                "array": [high - y for high, y in zip(line.y_max, line.y)],
                                "arrayminus": [y - low for low, y in zip(line.y_min, line.y)], "thickness": 1}
        traces.append(trace)
    shapes = [_horizontal(value, name) for name, value in _limits(item.lower, item.typ, item.upper)]
    x_axis = axis(item.variable, item.variable_unit, **({"type": "category"} if item.variable == "corner" else {}))
    return {"data": traces, "layout": _layout(f"{item.measure} against {item.variable}", x_axis,
                                              axis(item.measure, item.unit), shapes=shapes, legend={"font": {"size": 9}})}


def scatter_figure(item: Scatter) -> dict[str, Any]:
    trace = {"type": "scatter", "mode": "markers", "x": item.x, "y": item.y, "name": item.parameter,
             "marker": {"size": 3, "opacity": 0.5, "color": "#4477aa"}}
    shapes = [_horizontal(value, name) for name, value in _limits(item.lower, None, item.upper)]
    shown = f"{len(item.x)} of {item.total} cases" if len(item.x) < item.total else f"{item.total} cases"
    return {"data": [trace], "layout": _layout(f"{item.measure} against {item.parameter} ({shown})",
                                               axis(item.parameter, item.parameter_unit),
                                               axis(item.measure, item.unit), shapes=shapes)}


def waveform_figures(items: Sequence[Waveform]) -> list[tuple[str, dict[str, Any]]]:
    """One figure per vector (its magnitude in dB and its phase for complex data), the cases overlaid."""
    figures = []
    by_vector: dict[str, list[Waveform]] = {}
    for item in items:
        by_vector.setdefault(item.vector, []).append(item)
    for vector, group in by_vector.items():
        first = group[0]
        x_axis = axis(first.x_label, first.x_unit, type="log" if first.log_x else "linear")
        magnitude = [{"type": "scatter", "mode": "lines", "x": w.x, "y": w.y, "name": w.label} for w in group]
        label = f"|{vector}|" if first.phase_deg is not None else vector
        figures.append((f"waveform-{vector}", {"data": magnitude, "layout": _layout(
            f"{vector} of the worst cases", x_axis, axis(label, first.y_unit), legend={"font": {"size": 9}})}))
        if first.phase_deg is not None:
            phase = [{"type": "scatter", "mode": "lines", "x": w.x, "y": w.phase_deg, "name": w.label}
                     for w in group if w.phase_deg is not None]
            figures.append((f"phase-{vector}", {"data": phase, "layout": _layout(
                f"phase of {vector}, worst cases", x_axis, axis("phase", "deg"), legend={"font": {"size": 9}})}))
    return figures
