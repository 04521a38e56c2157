"""The datasheet as one self-contained HTML page: the verdicts and the tables,
and interactive plotly figures (each measure against each swept variable
with a line per corner, histograms, scatter plots of the strongest
sensitivities, waveforms of the worst cases; see ``figures``) that share one
inline copy of plotly.js, so the file opens from disk with no server and no
network.

Each figure's element carries ``class="cvn-figure"``; every figure is drawn
by ``Plotly.newPlot`` when the page loads, without plotly's tool bar (it
would cover the titles in a printed or captured page; zoom by dragging,
double-click to reset).
"""

from __future__ import annotations

import html
import json
import math
from collections.abc import Sequence
from typing import Any

from .figures import condition_figure, histogram_figure, scatter_figure, waveform_figures
from .record import Datasheet
from .tables import (CONDITION_HEADER, MISSING_HEADER, SENSITIVITY_HEADER, SPEC_HEADER, YIELD_HEADER,
                     condition_rows, judging_text, missing_rows, sensitivity_rows, spec_rows, verdict_headline,
                     verdict_lines, yield_rows)

__all__ = ["render_html"]

PLOTLY_HINT = "the datasheet page needs plotly: pip install 'corvantide[characterize]' (or pip install plotly)"

STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em auto; max-width: 1400px; color: #222; padding: 0 1em; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; white-space: nowrap; }
td.text { white-space: normal; text-align: left; min-width: 8em; max-width: 18em; }
span.description { color: #555; font-size: 0.85em; }
th { background: #f0f0f0; } td:first-child, th:first-child { text-align: left; }
td.pass { background: #d9f2d9; font-weight: bold; } td.fail { background: #f8d0d0; font-weight: bold; }
td.unproven, td.incomplete, td.missing { background: #fbeec2; font-weight: bold; }
ul.verdicts li { margin: 0.2em 0; }
p.verdict { font-size: 1.3em; font-weight: bold; padding: 0.3em 0.6em; display: inline-block; }
p.verdict.pass { background: #d9f2d9; } p.verdict.fail { background: #f8d0d0; }
p.verdict.unproven, p.verdict.incomplete { background: #fbeec2; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; } .cvn-figure { width: 580px; height: 360px; }
.note { color: #555; font-size: 0.9em; }
"""


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], table_id: str, status_column: int | None = None,
           statuses: Sequence[str] = (), text_columns: Sequence[int] = (), notes: Sequence[str] = ()) -> str:
    """A table; ``notes``: a line of smaller text under each row's first cell (a description)."""
    head = "".join(f"<th>{html.escape(cell)}</th>" for cell in header)
    body = []
    for index, row in enumerate(rows):
        cells = []
        for column, cell in enumerate(row):
            attributes = ' class="text"' if column in text_columns else ""
            if column == status_column:
                status = statuses[index]
                attributes = f' class="{html.escape(status.replace(" ", "-"))}" data-status="{html.escape(status)}"'
            note = notes[index] if column == 0 and index < len(notes) and notes[index] else ""
            extra = f'<br><span class="description">{html.escape(note)}</span>' if note else ""
            if note:
                attributes = ' class="text"'
            cells.append(f"<td{attributes}>{html.escape(cell)}{extra}</td>")
        body.append(f"<tr>{''.join(cells)}</tr>")
    return f'<table id="{table_id}"><thead><tr>{head}</tr></thead><tbody>{"".join(body)}</tbody></table>'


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


def _figure_block(heading: str, note: str, figures: list[tuple[str, dict[str, Any]]], first: int) -> list[str]:
    if not figures:
        return []
    ids = [f"fig{first + index}" for index in range(len(figures))]
    return [f"<h3>{html.escape(heading)}</h3>", f'<p class="note">{html.escape(note)}</p>',
            '<div class="figures">' + "".join(f'<div class="cvn-figure" id="{i}" data-figure="{html.escape(name)}">'
                                             f"</div>" for i, (name, _) in zip(ids, figures)) + "</div>"]


def render_html(sheet: Datasheet) -> str:
    """The page as one string (plotly.js inline, about 4.8 MB of it)."""
    try:
        from plotly.offline import get_plotlyjs
    except ImportError:
        raise ImportError(PLOTLY_HINT) from None
    groups = [
        ("Against the conditions", "Each measure against each swept variable, a line per corner (Monte Carlo "
         "conditions: the mean, with the range of the draws); dashed lines are the limits.",
         [(f"conditions-{p.measure}-{p.variable}", condition_figure(p)) for p in sheet.condition_plots]),
        ("Distributions", "Histograms over the values' own range, binned when the cases are many; a limit "
         "inside the range is a dashed line, one outside it is named above the plot.",
         [(f"histogram-{item.measure}", histogram_figure(item)) for item in sheet.histograms]),
        ("Sensitivities", "The strongest varied parameter of each measure (a seeded sample of cases when they "
         "are many); dashed lines are the limits.",
         [(f"scatter-{item.measure}-{item.parameter}", scatter_figure(item)) for item in sheet.scatters]),
        ("Waveforms", "The first case and the worst case of each spec.", waveform_figures(sheet.waveforms)),
    ]
    figures: list[tuple[str, dict[str, Any]]] = []
    plots: list[str] = []
    for heading, note, group in groups:
        plots += _figure_block(heading, note, group, len(figures))
        figures += group

    header = SPEC_HEADER
    rows = spec_rows(sheet)
    statuses = [spec.status for spec in sheet.specs]
    lines = "".join(f"<li>{html.escape(line.strip())}</li>" for line in verdict_lines(sheet))
    body = [f"<h1>{html.escape(sheet.title)}</h1>",
            f'<p class="note">{html.escape(sheet.source)}; {sheet.case_count} cases on '
            f"{html.escape(sheet.simulator or 'the simulator')}, {sheet.failed_cases} failed; store "
            f"{html.escape(sheet.store)} (batch {sheet.batch_id}); {html.escape(sheet.created)}</p>",
            f'<p class="note">{html.escape(judging_text(sheet))}</p>',
            (f'<p class="verdict {html.escape(sheet.verdict)}" id="verdict" data-status="{html.escape(sheet.verdict)}">'
             f"{html.escape(verdict_headline(sheet))}</p>" if sheet.verdict not in ("", "no limits") else ""),
            "<h2>Specs</h2>", _table(header, rows, "specs", len(header) - 1, statuses,
                                     text_columns=[header.index("yield (worst condition)"),
                                                   header.index("Cpk (worst condition)")],
                                     notes=[spec.description for spec in sheet.specs]),
            f'<ul class="verdicts" id="verdicts">{lines}</ul>' if lines else ""]
    if sheet.missing_cases:
        more = (f" (the first {len(sheet.missing_cases)} listed)"
                if sheet.missing_total > len(sheet.missing_cases) else "")
        body += ["<h2>Cases left out</h2>",
                 f'<p class="note">{sheet.missing_total} cases failed or gave no value{more}; they are left out of '
                 "the statistics and the yields, and their specs are not PASS.</p>",
                 _table(MISSING_HEADER, missing_rows(sheet), "missing", text_columns=[4])]
    if sheet.yields:
        body += ["<h2>Yield per Monte Carlo condition</h2>", _table(YIELD_HEADER, yield_rows(sheet), "yield")]
        if sheet.cases_needed is not None and sheet.target_yield is not None:
            body.append(f"<p>Cases needed per condition to claim {100 * sheet.target_yield:g} % yield at "
                        f"{100 * sheet.confidence:g} % confidence with no failing case: {sheet.cases_needed}.</p>")
    if plots:
        body += ["<h2>Plots</h2>", *plots]
    if sheet.sensitivities:
        body += ["<h2>Sensitivities</h2>",
                 '<p class="note">Spearman rank correlation and standardised regression coefficient of each '
                 "measure on each varied parameter, strongest first.</p>",
                 _table(SENSITIVITY_HEADER, sensitivity_rows(sheet), "sensitivities")]
    verdicts = [stats.status for stats in sheet.per_condition]
    body += ["<h2>Per condition</h2>",
             _table(CONDITION_HEADER, condition_rows(sheet), "conditions-table", len(CONDITION_HEADER) - 1, verdicts)]
    body.append("<h2>Conditions</h2><ul>")
    for condition in sheet.conditions:
        values = ", ".join(f"{key}={value}" for key, value in condition["values"].items()) or "netlist defaults"
        body.append(f"<li>{html.escape(condition['name'])} ({html.escape(condition.get('kind', ''))}): "
                    f"{html.escape(values)} ({condition['cases']} cases)</li>")
    if sheet.monte_carlo:
        mc = sheet.monte_carlo
        varied = ", ".join(f"{name} {text}" for name, text in mc.get("vary", {}).items()) or "the netlist's own"
        body.append(f"<li>Monte Carlo: {mc.get('count')} draws per Monte Carlo condition, seed {mc.get('seed')}; "
                    f"varied: {html.escape(varied)}</li>")
    body.append("</ul>")
    if sheet.notes:
        body.append("<h2>Notes</h2><ul>" + "".join(f"<li>{html.escape(n)}</li>" for n in sheet.notes) + "</ul>")

    specs = [{"measure": spec.measure, "status": spec.status, "lower": spec.lower, "upper": spec.upper}
             for spec in sheet.specs]
    ids = [f"fig{index}" for index in range(len(figures))]
    draw = ("<script>\n(function () {\n"
            f"  var figures = {_json([{'id': i, **figure} for i, (_, figure) in zip(ids, figures)])};\n"
            "  figures.forEach(function (f) { Plotly.newPlot(f.id, f.data, f.layout, "
            "{responsive: false, displaylogo: false, displayModeBar: false}); });\n})();\n</script>")
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(sheet.title)}</title><style>{STYLE}</style>"
            f'<script id="datasheet-specs" type="application/json">{_json(specs)}</script>'
            f"<script>{get_plotlyjs()}</script></head><body>\n" + "\n".join(body) + "\n" + draw + "\n</body></html>\n")
