"""The datasheet as one self-contained HTML page: the tables, and interactive
plotly figures (histograms against the limits, scatter plots of the strongest
sensitivities, overlaid waveforms of the worst cases) that share one inline
copy of plotly.js, so the file opens from disk with no server and no network.

Each figure's element carries ``class="cvn-figure"``; every figure is drawn
by ``Plotly.newPlot`` when the page loads.
"""

from __future__ import annotations

import html
import json
import math
from collections.abc import Sequence
from typing import Any

from .record import Datasheet, Histogram, Scatter, Waveform
from .tables import (CONDITION_HEADER, SENSITIVITY_HEADER, SPEC_HEADER, YIELD_HEADER, condition_rows,
                     sensitivity_rows, spec_rows, yield_rows)

__all__ = ["render_html"]

PLOTLY_HINT = "the datasheet page needs plotly: pip install 'corvantide[characterize]' (or pip install plotly)"

STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em auto; max-width: 1200px; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }
th { background: #f0f0f0; } td:first-child, th:first-child { text-align: left; }
td.pass { background: #d9f2d9; font-weight: bold; } td.fail { background: #f8d0d0; font-weight: bold; }
td.unproven { background: #fbeec2; font-weight: bold; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; } .cvn-figure { width: 580px; height: 360px; }
.note { color: #555; font-size: 0.9em; }
"""

LIMIT_COLOURS = {"min": "#cc3311", "typ": "#228833", "max": "#cc3311"}


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], table_id: str, status_column: int | None = None,
           statuses: Sequence[str] = ()) -> str:
    head = "".join(f"<th>{html.escape(cell)}</th>" for cell in header)
    body = []
    for index, row in enumerate(rows):
        cells = []
        for column, cell in enumerate(row):
            attributes = ""
            if column == status_column:
                attributes = f' class="{html.escape(statuses[index].replace(" ", "-"))}" data-status="{html.escape(statuses[index])}"'
            cells.append(f"<td{attributes}>{html.escape(cell)}</td>")
        body.append(f"<tr>{''.join(cells)}</tr>")
    return f'<table id="{table_id}"><thead><tr>{head}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def _limit_lines(lower: float | None, typ: float | None, upper: float | None) -> list[dict[str, Any]]:
    shapes = []
    for name, value in (("min", lower), ("typ", typ), ("max", upper)):
        if value is not None:
            shapes.append({"type": "line", "x0": value, "x1": value, "yref": "paper", "y0": 0, "y1": 1,
                           "line": {"color": LIMIT_COLOURS[name], "dash": "dash" if name != "typ" else "dot"}})
    return shapes


def _layout(title: str, x_title: str, y_title: str, **extra: Any) -> dict[str, Any]:
    layout: dict[str, Any] = {"title": {"text": title}, "xaxis": {"title": {"text": x_title}},
                              "yaxis": {"title": {"text": y_title}}, "margin": {"l": 60, "r": 20, "t": 50, "b": 50},
                              "template": "plotly_white", "height": 360, "width": 580}
    layout.update(extra)
    return layout


def _histogram_figure(item: Histogram) -> dict[str, Any]:
    centres = [(a + b) / 2 for a, b in zip(item.edges[:-1], item.edges[1:])]
    widths = [b - a for a, b in zip(item.edges[:-1], item.edges[1:])]
    trace = {"type": "bar", "x": centres, "y": item.counts, "width": widths, "name": item.measure,
             "marker": {"color": "#4477aa"}}
    unit = f" [{item.unit}]" if item.unit else ""
    return {"data": [trace], "layout": _layout(f"{item.measure}: {sum(item.counts)} cases", item.measure + unit,
                                               "cases", shapes=_limit_lines(item.lower, item.typ, item.upper),
                                               bargap=0)}


def _scatter_figure(item: Scatter) -> dict[str, Any]:
    trace = {"type": "scatter", "mode": "markers", "x": item.x, "y": item.y, "name": item.parameter,
             "marker": {"size": 3, "opacity": 0.5, "color": "#4477aa"}}
    shapes = []
    for value in (item.lower, item.upper):
        if value is not None:
            shapes.append({"type": "line", "xref": "paper", "x0": 0, "x1": 1, "y0": value, "y1": value,
                           "line": {"color": "#cc3311", "dash": "dash"}})
    shown = f"{len(item.x)} of {item.total} cases" if len(item.x) < item.total else f"{item.total} cases"
    unit = f" [{item.unit}]" if item.unit else ""
    return {"data": [trace], "layout": _layout(f"{item.measure} against {item.parameter} ({shown})",
                                               item.parameter, item.measure + unit, shapes=shapes)}


def _waveform_figures(items: Sequence[Waveform]) -> list[tuple[str, dict[str, Any]]]:
    figures = []
    by_vector: dict[str, list[Waveform]] = {}
    for item in items:
        by_vector.setdefault(item.vector, []).append(item)
    for vector, group in by_vector.items():
        first = group[0]
        x_axis = {"title": {"text": first.x_label}, "type": "log" if first.log_x else "linear"}
        magnitude = [{"type": "scatter", "mode": "lines", "x": w.x, "y": w.y, "name": w.label} for w in group]
        label = f"|{vector}| [dB]" if first.phase_deg is not None else vector
        figures.append((f"waveform-{vector}", {"data": magnitude, "layout": _layout(
            f"{vector} of the worst cases", first.x_label, label, xaxis=x_axis,
            legend={"font": {"size": 9}})}))
        if first.phase_deg is not None:
            phase = [{"type": "scatter", "mode": "lines", "x": w.x, "y": w.phase_deg, "name": w.label}
                     for w in group if w.phase_deg is not None]
            figures.append((f"phase-{vector}", {"data": phase, "layout": _layout(
                f"phase of {vector}, worst cases", first.x_label, "phase [deg]", xaxis=x_axis,
                legend={"font": {"size": 9}})}))
    return figures


_SCRIPT_ESCAPES = str.maketrans({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"})


def _json(value: Any) -> str:
    """JSON for a script element: no NaN (null instead), and no '<' at all, so that neither '</script'
    nor '<!--' (after which the tokenizer reads '<script' as nesting) can end or swallow the element;
    '>' and '&' are escaped alike. Each stays the same character to JSON.parse and to JavaScript."""
    def clean(item: Any) -> Any:
        if isinstance(item, float):
            return item if math.isfinite(item) else None
        if isinstance(item, dict):
            return {key: clean(entry) for key, entry in item.items()}
        if isinstance(item, (list, tuple)):
            return [clean(entry) for entry in item]
        return item

    return json.dumps(clean(value), allow_nan=False, separators=(",", ":")).translate(_SCRIPT_ESCAPES)


def render_html(sheet: Datasheet) -> str:
    """The page as one string (plotly.js inline, about 4.8 MB of it)."""
    try:
        from plotly.offline import get_plotlyjs
    except ImportError:
        raise ImportError(PLOTLY_HINT) from None
    figures: list[tuple[str, dict[str, Any]]] = []
    figures += [(f"histogram-{item.measure}", _histogram_figure(item)) for item in sheet.histograms]
    figures += [(f"scatter-{item.measure}-{item.parameter}", _scatter_figure(item)) for item in sheet.scatters]
    figures += _waveform_figures(sheet.waveforms)
    ids = [f"fig{index}" for index in range(len(figures))]

    statuses = [spec.status for spec in sheet.specs]
    target = f"target yield {100 * sheet.target_yield:g} %; " if sheet.target_yield is not None else ""
    body = [f"<h1>{html.escape(sheet.title)}</h1>",
            f'<p class="note">{html.escape(sheet.source)}; {sheet.case_count} cases on '
            f"{html.escape(sheet.simulator or 'the simulator')}, {sheet.failed_cases} failed; store "
            f"{html.escape(sheet.store)} (batch {sheet.batch_id}); {html.escape(sheet.created)}</p>",
            f'<p class="note">Yields with exact (Clopper-Pearson) intervals at {100 * sheet.confidence:g} % '
            f"confidence; {target}PASS when the interval's lower end reaches the target.</p>",
            "<h2>Specs</h2>", _table(SPEC_HEADER, spec_rows(sheet), "specs", len(SPEC_HEADER) - 1, statuses)]
    if sheet.yields:
        body += ["<h2>Yield</h2>", _table(YIELD_HEADER, yield_rows(sheet), "yield")]
        if sheet.cases_needed is not None and sheet.target_yield is not None:
            body.append(f"<p>Cases needed to claim {100 * sheet.target_yield:g} % yield at "
                        f"{100 * sheet.confidence:g} % confidence with no failing case: {sheet.cases_needed}.</p>")
    if figures:
        body += ["<h2>Plots</h2>",
                 '<p class="note">Histograms are binned and scatter plots sampled (seeded) when the cases are many, '
                 f"so the page stays quick at any size; dashed lines are the limits.</p>",
                 '<div class="figures">' + "".join(f'<div class="cvn-figure" id="{i}"></div>' for i in ids) + "</div>"]
    if sheet.sensitivities:
        body += ["<h2>Sensitivities</h2>",
                 '<p class="note">Spearman rank correlation and standardised regression coefficient of each '
                 "measure on each varied parameter, strongest first.</p>",
                 _table(SENSITIVITY_HEADER, sensitivity_rows(sheet), "sensitivities")]
    body += ["<h2>Per condition</h2>", _table(CONDITION_HEADER, condition_rows(sheet), "conditions-table")]
    body.append("<h2>Conditions</h2><ul>")
    for condition in sheet.conditions:
        values = ", ".join(f"{key}={value}" for key, value in condition["values"].items()) or "netlist defaults"
        body.append(f"<li>{html.escape(condition['name'])}: {html.escape(values)} ({condition['cases']} cases)</li>")
    if sheet.monte_carlo:
        mc = sheet.monte_carlo
        varied = ", ".join(f"{name} {text}" for name, text in mc.get("vary", {}).items()) or "the netlist's own"
        body.append(f"<li>Monte Carlo: {mc.get('count')} draws per condition, seed {mc.get('seed')}; varied: "
                    f"{html.escape(varied)}</li>")
    body.append("</ul>")
    if sheet.notes:
        body.append("<h2>Notes</h2><ul>" + "".join(f"<li>{html.escape(n)}</li>" for n in sheet.notes) + "</ul>")

    specs = [{"measure": spec.measure, "status": spec.status, "lower": spec.lower, "upper": spec.upper}
             for spec in sheet.specs]
    draw = ("<script>\n(function () {\n"
            f"  var figures = {_json([{'id': i, **figure} for i, (_, figure) in zip(ids, figures)])};\n"
            "  figures.forEach(function (f) { Plotly.newPlot(f.id, f.data, f.layout, "
            "{responsive: false, displaylogo: false}); });\n})();\n</script>")
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(sheet.title)}</title><style>{STYLE}</style>"
            f'<script id="datasheet-specs" type="application/json">{_json(specs)}</script>'
            f"<script>{get_plotlyjs()}</script></head><body>\n" + "\n".join(body) + "\n" + draw + "\n</body></html>\n")


