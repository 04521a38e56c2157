"""The datasheet as Markdown, for review tools and CI logs."""

from __future__ import annotations

from collections.abc import Sequence

from .record import Datasheet
from .tables import (CONDITION_HEADER, MISSING_HEADER, SENSITIVITY_HEADER, SPEC_HEADER, YIELD_HEADER,
                     condition_rows, judging_text, missing_rows, sensitivity_rows, spec_rows, verdict_headline,
                     verdict_lines, yield_rows)

__all__ = ["markdown_table", "render_markdown"]


def markdown_table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    def line(cells: Sequence[str]) -> str:
        return "| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |"

    return "\n".join([line(header), "|" + "|".join("---" for _ in header) + "|", *map(line, rows)])


def render_markdown(sheet: Datasheet) -> str:
    parts = [f"# {sheet.title}", "",
             f"{sheet.source}; {sheet.case_count} cases on {sheet.simulator or 'the simulator'}, "
             f"{sheet.failed_cases} failed; store {sheet.store} (batch {sheet.batch_id}); {sheet.created}", ""]
    parts += [judging_text(sheet), ""]
    if sheet.verdict not in ("", "no limits"):
        parts += [f"**{verdict_headline(sheet)}**", ""]
    parts += ["## Specs", "", markdown_table(SPEC_HEADER, spec_rows(sheet)), ""]
    parts += [f"- {line.strip()}" for line in verdict_lines(sheet)] + [""]
    described = [spec for spec in sheet.specs if spec.description]
    if described:
        parts += [*[f"- **{spec.measure}**: {spec.description}" for spec in described], ""]
    if sheet.missing_cases:
        parts += ["## Cases left out", "", f"{sheet.missing_total} cases failed or gave no value; they are left out "
                  "of the statistics and the yields.", "", markdown_table(MISSING_HEADER, missing_rows(sheet)), ""]
    if sheet.yields:
        parts += ["## Yield per Monte Carlo condition", "", markdown_table(YIELD_HEADER, yield_rows(sheet)), ""]
        if sheet.cases_needed is not None and sheet.target_yield is not None:
            parts += [f"Cases needed per condition to claim {100 * sheet.target_yield:g} % yield at "
                      f"{100 * sheet.confidence:g} % confidence with no failing case: {sheet.cases_needed}.", ""]
    if sheet.sensitivities:
        parts += ["## Sensitivities", "", "Spearman rank correlation and standardised regression coefficient "
                  "of each measure on each varied parameter, strongest first.", "",
                  markdown_table(SENSITIVITY_HEADER, sensitivity_rows(sheet)), ""]
    parts += ["## Per condition", "", markdown_table(CONDITION_HEADER, condition_rows(sheet)), ""]
    parts += ["## Conditions", ""]
    for condition in sheet.conditions:
        values = ", ".join(f"{key}={value}" for key, value in condition["values"].items()) or "netlist defaults"
        parts.append(f"- {condition['name']}: {values} ({condition['cases']} cases)")
    if sheet.monte_carlo:
        mc = sheet.monte_carlo
        varied = ", ".join(f"{name} {text}" for name, text in mc.get("vary", {}).items()) or "the netlist's own"
        parts.append(f"- Monte Carlo: {mc.get('count')} draws per Monte Carlo condition, seed {mc.get('seed')}; "
                     f"varied: {varied}")
    if sheet.notes:
        parts += ["", "## Notes", "", *[f"- {note}" for note in sheet.notes]]
    return "\n".join(parts) + "\n"
