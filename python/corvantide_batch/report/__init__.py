"""The datasheet page: one record (``Datasheet``) rendered to JSON, Markdown
and a self-contained HTML page. The package knows nothing of batches or
stores; ``corvantide_batch.characterize`` builds the record."""

from __future__ import annotations

import os
import pathlib

from .html import render_html
from .markdown import render_markdown
from .record import (Datasheet, Histogram, MeasureStats, Scatter, SensitivityRow, SpecRow, Waveform, YieldRow,
                     format_value)

__all__ = ["Datasheet", "Histogram", "MeasureStats", "Scatter", "SensitivityRow", "SpecRow", "Waveform",
           "YieldRow", "format_value", "render_html", "render_markdown", "write_datasheet"]


def write_datasheet(sheet: Datasheet, stem: str | os.PathLike[str]) -> dict[str, pathlib.Path]:
    """Writes ``STEM.html``, ``STEM.md`` and ``STEM.json``; returns them by format."""
    base = pathlib.Path(stem)
    base.parent.mkdir(parents=True, exist_ok=True)
    paths = {"html": base.with_name(base.name + ".html"), "markdown": base.with_name(base.name + ".md"),
             "json": base.with_name(base.name + ".json")}
    page = render_html(sheet)  # first: a missing plotly fails before any file is written
    paths["json"].write_text(sheet.to_json() + "\n", encoding="utf-8")
    paths["markdown"].write_text(render_markdown(sheet), encoding="utf-8")
    paths["html"].write_text(page, encoding="utf-8")
    return paths
