"""The files of a sizing search: ``STEM.json`` (the best design, the history,
the libraries) and ``STEM.html`` (self-contained: the best objective against
simulations, the feasibility over time, each variable's trace, the Pareto
front with two objectives, and the best design's datasheet), with the best
design's full datasheet beside them (``STEM.datasheet.html``, ``.md``,
``.json``; see ``characterize``).

The best design's datasheet runs the characterisation file at the best
design: with its Monte Carlo table when the file asks for a yield
(``[yield] target``), else one case per condition, which the search has
simulated already (they come from the store).

``STEM.json``:

* ``best``: ``candidate``, ``design``, ``objective``, ``feasible`` and
  ``measures`` (per condition, per measure); null when no candidate was feasible;
* ``history``: per candidate in the order evaluated ``candidate``,
  ``simulations`` (the running total), ``feasible``, ``objective``, ``design``
  and ``failed_at`` (the condition it stopped at, or null);
* ``pareto`` (two objectives): the feasible candidates no other beats in both;
* ``objectives``, ``method``, ``seed``, ``budget``, ``simulations``,
  ``simulated`` (run in this call; the others came from the store),
  ``first_feasible`` (simulations to the first feasible candidate),
  ``seconds``, ``libraries`` (name: version), ``datasheet`` (its files),
  ``yield`` (the all-specs yield at the best design, when asked).

An objective is a number with one objective, a list of two with two; null
where a candidate gave none.
"""

from __future__ import annotations

import dataclasses
import html
import json
import math
import os
import pathlib
from typing import TYPE_CHECKING, Any

from .cli_parameters import format_number
from .optimize_records import Candidate, Optimization, best_spec
from .report.figures import _layout, axis
from .report.html import PLOTLY_HINT, STYLE, _json, _table
from .report.tables import SPEC_HEADER, spec_rows

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["optimization_record", "render_optimization", "write_optimization"]


def _objective(values: list[float | None]) -> float | list[float | None] | None:
    return values[0] if len(values) == 1 else list(values)


def _clean(value: Any) -> Any:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _clean(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(item) for item in value]
    return value


def _candidate(member: Candidate) -> dict[str, Any]:
    return {"candidate": member.number, "design": member.design, "objective": _objective(member.objective),
            "feasible": member.feasible, "measures": member.measures}


def optimization_record(found: Optimization) -> dict[str, Any]:
    """The JSON record (see the module)."""
    spec = found.spec
    assert spec.sizing is not None
    record: dict[str, Any] = {
        "title": spec.title, "spec": str(spec.path), "netlist": str(spec.netlist),
        "objectives": [{"measure": o.measure, "sense": o.sense} for o in spec.sizing.objectives],
        "over": spec.sizing.over, "method": found.method, "seed": found.seed, "budget": found.budget,
        "simulations": found.simulations, "simulated": found.simulated, "first_feasible": found.first_feasible,
        "seconds": round(found.seconds, 3), "feasible": found.feasible,
        "conditions": [c.name for c in spec.conditions],
        "variables": [dataclasses.asdict(v) for v in spec.sizing.variables],
        "best": _candidate(found.best) if found.best is not None else None,
        "history": [{"candidate": m.number, "simulations": m.simulations, "feasible": m.feasible,
                     "objective": _objective(m.objective), "design": m.design, "failed_at": m.failed_at}
                    for m in found.candidates],
        "libraries": found.libraries,
    }
    if len(spec.sizing.objectives) > 1:
        record["pareto"] = [_candidate(member) for member in found.pareto]
    sheet = found.datasheet
    if sheet is not None:
        record["datasheet"] = {name: str(path) for name, path in found.paths.items() if name.startswith("datasheet")}
        if sheet.yields and sheet.monte_carlo:  # a Monte Carlo yield, not the conditions' own cases
            overall = sheet.yields[-1]
            record["yield"] = {"name": overall.name, "passed": overall.passed, "total": overall.total,
                               "value": overall.value, "low": overall.low, "high": overall.high,
                               "confidence": sheet.confidence, "target": sheet.target_yield}
    return _clean(record)


def _figures(found: Optimization) -> list[dict[str, Any]]:
    spec = found.spec
    assert spec.sizing is not None
    objective = spec.sizing.objectives[0]
    unit = next((m.unit for m in spec.measures if m.key == objective.measure), "")
    simulations = axis("simulations", "")
    objective_axis = axis(objective.measure, unit)
    members = found.candidates
    x_best, y_best, best = [], [], None
    for member in members:
        value = member.objective[0]
        if member.feasible and value is not None and (best is None or objective.sign * value < objective.sign * best):
            best = value
        if best is not None:
            x_best.append(member.simulations)
            y_best.append(best)
    figures = [{"data": [{"type": "scatter", "mode": "lines", "line": {"shape": "hv"}, "x": x_best, "y": y_best,
                          "name": "best feasible"}],
                "layout": _layout(f"best {objective.measure} against simulations", simulations, objective_axis)}]
    feasible = [m for m in members if m.feasible]
    others = [m for m in members if not m.feasible]
    share, count = [], 0
    for index, member in enumerate(members, start=1):
        count += member.feasible
        share.append(100 * count / index)
    figures.append({"data": [
        {"type": "scatter", "mode": "markers", "x": [m.simulations for m in feasible],
         "y": [m.objective[0] for m in feasible], "name": "feasible", "marker": {"color": "#228833", "size": 5}},
        {"type": "scatter", "mode": "markers", "x": [m.simulations for m in others],
         "y": [m.objective[0] for m in others], "name": "infeasible", "marker": {"color": "#cc3311", "size": 4,
                                                                              "opacity": 0.5}},
        {"type": "scatter", "mode": "lines", "x": [m.simulations for m in members], "y": share, "yaxis": "y2",
         "name": "feasible share [%]", "line": {"color": "#4477aa"}}],
        "layout": _layout("candidates and the feasible share over time", simulations, objective_axis,
                          yaxis2={"title": {"text": "feasible [%]"}, "overlaying": "y", "side": "right",
                                  "range": [0, 100]}, legend={"font": {"size": 9}})})
    for variable in spec.sizing.variables:
        figures.append({"data": [
            {"type": "scatter", "mode": "markers", "x": [m.simulations for m in group],
             "y": [m.design[variable.name] for m in group], "name": name,
             "marker": {"color": colour, "size": 4, "opacity": 0.6}}
            for group, name, colour in ((others, "infeasible", "#cc3311"), (feasible, "feasible", "#228833"))],
            "layout": _layout(f"{variable.name}: trace", simulations, axis(
                variable.name, "", type="log" if variable.log else "linear",
                range=[math.log10(variable.low), math.log10(variable.high)] if variable.log
                else [variable.low, variable.high]))})
    if len(spec.sizing.objectives) > 1 and found.pareto:
        second = spec.sizing.objectives[1]
        figures.append({"data": [
            {"type": "scatter", "mode": "markers", "x": [m.objective[0] for m in feasible],
             "y": [m.objective[1] for m in feasible], "name": "feasible", "marker": {"color": "#bbbbbb"}},
            {"type": "scatter", "mode": "lines+markers", "x": [m.objective[0] for m in found.pareto],
             "y": [m.objective[1] for m in found.pareto], "name": "Pareto front", "marker": {"color": "#228833"}}],
            "layout": _layout("Pareto front", objective_axis,
                              axis(second.measure, next((m.unit for m in spec.measures if m.key == second.measure), "")))})
    return figures


def _number(value: float | None) -> str:
    return "-" if value is None or not math.isfinite(value) else format_number(value)


def render_optimization(found: Optimization) -> str:
    """The page as one string (plotly.js inline)."""
    try:
        from plotly.offline import get_plotlyjs
    except ImportError:
        raise ImportError(PLOTLY_HINT) from None
    spec = found.spec
    assert spec.sizing is not None
    figures = _figures(found)
    ids = [f"fig{index}" for index in range(len(figures))]
    objective = spec.sizing.objectives[0]
    verdict = (f"feasible: best {objective.measure} {_number(found.best.objective[0])} (candidate "
               f"{found.best.number}); first feasible after {found.first_feasible} simulations"
               if found.best is not None else "no feasible design within the budget")
    body = [f"<h1>{html.escape(spec.title)}: sizing</h1>",
            f'<p class="note">{html.escape(spec.path.name)}, netlist {html.escape(spec.netlist.name)}; '
            f"{found.method}, seed {found.seed}, budget {found.budget}; {found.simulations} simulations "
            f"({found.simulated} run now, the others from the store), {len(found.candidates)} candidates, "
            f"{found.seconds:.1f} s; {', '.join(f'{k} {v}' for k, v in found.libraries.items())}</p>",
            f'<p id="verdict" data-feasible="{str(found.feasible).lower()}">{html.escape(verdict)}</p>']
    if found.best is not None:
        by_name = {v.name: v for v in spec.sizing.variables}
        rows = [[name, _number(value), _number(by_name[name].low), _number(by_name[name].high),
                 "log" if by_name[name].log else "linear"] for name, value in found.best.design.items()]
        body += ["<h2>Best design</h2>", _table(["variable", "value", "min", "max", "scale"], rows, "best-design")]
        names = [c.name for c in spec.conditions]
        measure_rows = [[m.key, _number(m.lower), _number(m.upper),
                         *[_number(found.best.measures.get(name, {}).get(m.key)) for name in names]]
                        for m in spec.measures]
        body += ["<h2>Best design per condition</h2>",
                 _table(["measure", "min", "max", *names], measure_rows, "best-measures")]
    sheet = found.datasheet
    if sheet is not None:
        link = found.paths.get("datasheet_html")
        body += ["<h2>Datasheet of the best design</h2>",
                 f'<p class="note">{sheet.case_count} cases ({sheet.failed_cases} failed); the full page: '
                 f'<a href="{html.escape(link.name if link else "")}">{html.escape(link.name if link else "")}</a></p>',
                 _table(SPEC_HEADER, spec_rows(sheet), "datasheet-specs", len(SPEC_HEADER) - 1,
                        [row.status for row in sheet.specs])]
        for item in sheet.yields if sheet.monte_carlo else []:
            body.append(f"<p class=\"yield\">yield {html.escape(item.name)}: {item.passed}/{item.total} = "
                        f"{100 * item.value:.2f} % [{100 * item.low:.2f} %, {100 * item.high:.2f} %] at "
                        f"{100 * sheet.confidence:g} % confidence</p>")
    body += ["<h2>Search</h2>",
             '<div class="figures">' + "".join(f'<div class="cvn-figure" id="{i}"></div>' for i in ids) + "</div>"]
    draw = ("<script>\n(function () {\n"
            f"  var figures = {_json([{'id': i, **figure} for i, figure in zip(ids, figures)])};\n"
            "  figures.forEach(function (f) { Plotly.newPlot(f.id, f.data, f.layout, "
            "{responsive: false, displaylogo: false, displayModeBar: false}); });\n})();\n</script>")
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(spec.title)}: sizing</title><style>{STYLE}</style>"
            f"<script>{get_plotlyjs()}</script></head><body>\n" + "\n".join(body) + "\n" + draw + "\n</body></html>\n")


def write_optimization(found: Optimization, stem: str | os.PathLike[str], store: pathlib.Path, *,
                       client: Client | None = None, verify_yield: bool = True, workers: int | None = None
                       ) -> Optimization:
    """Characterises the best design (see the module), writes ``STEM.json`` and
    ``STEM.html``; returns ``found`` with its datasheet and paths."""
    from .characterize import characterize

    base = pathlib.Path(stem)
    base.parent.mkdir(parents=True, exist_ok=True)
    paths: dict[str, pathlib.Path] = {"json": base.with_name(base.name + ".json"),
                                      "html": base.with_name(base.name + ".html")}
    sheet = None
    if found.best is not None:
        at_best = best_spec(found.spec, found.best.design)
        with_yield = verify_yield and at_best.target_yield is not None and at_best.monte_carlo_count > 0
        if not with_yield:
            at_best = dataclasses.replace(at_best, monte_carlo_count=0, vary={}, seed=None)
        done = characterize(at_best, out=base.with_name(base.name + ".datasheet"), store=store, workers=workers,
                            progress=False, client=client)
        sheet = done.datasheet
        paths.update({f"datasheet_{name}": path for name, path in done.paths.items()})
    result = dataclasses.replace(found, datasheet=sheet, paths=paths)
    page = render_optimization(result)
    paths["json"].write_text(json.dumps(optimization_record(result), indent=1, allow_nan=False) + "\n",
                             encoding="utf-8")
    paths["html"].write_text(page, encoding="utf-8")
    return result
