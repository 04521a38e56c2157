"""PNG plots for ``corvantide plot``: a vector of several cases overlaid over
its plot's scale, or the histogram of a scalar result (matplotlib, Agg)."""

from __future__ import annotations

import pathlib
from collections.abc import Sequence
from typing import Any

import numpy as np

from .cli_parameters import describe_case
from .results import CaseResult

__all__ = ["plot_histogram", "plot_vectors"]


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _scale_of(case: CaseResult, key: str) -> tuple[str, np.ndarray | None]:
    """The scale (x axis) of the plot that holds the vector ``key``."""
    for plot in case.plots:
        for name in plot.vectors:
            if key in (name, f"{plot.name}.{name}") and plot.scale and plot.scale in plot.vectors \
                    and plot.scale != name:
                return plot.scale, np.asarray(plot.vectors[plot.scale])
    return "", None


def plot_vectors(key: str, cases: Sequence[CaseResult], output: pathlib.Path) -> None:
    plt = _pyplot()
    complex_data = any(np.iscomplexobj(case.vectors[key]) for case in cases)
    rows = 2 if complex_data else 1
    fig, axes = plt.subplots(rows, 1, sharex=True, figsize=(8, 3.2 * rows + 0.8), squeeze=False)
    scale_name = ""
    log_x = False
    for case in cases:
        values = np.asarray(case.vectors[key])
        scale_name, scale = _scale_of(case, key)
        x = np.arange(values.size) if scale is None or scale.size != values.size else np.real(scale)
        log_x = scale_name.lower() == "frequency" and bool(np.all(x > 0))
        label = f"case {case.index}" + (f" ({describe_case(case.parameters, 3)})" if case.parameters else "")
        if complex_data:
            magnitude = np.abs(values)
            with np.errstate(divide="ignore"):
                axes[0][0].plot(x, 20 * np.log10(magnitude), label=label, linewidth=1)
            axes[1][0].plot(x, np.degrees(np.angle(values)), linewidth=1)
        else:
            axes[0][0].plot(x, values, label=label, linewidth=1)
    axes[0][0].set_ylabel(f"|{key}| [dB]" if complex_data else key)
    if complex_data:
        axes[1][0].set_ylabel(f"phase of {key} [deg]")
    for row in axes:
        row[0].grid(True, which="both", linewidth=0.3)
        if log_x:
            row[0].set_xscale("log")
    axes[-1][0].set_xlabel(scale_name or "point")
    axes[0][0].legend(fontsize=7)
    fig.suptitle(f"{key}, {len(cases)} cases")
    fig.tight_layout()
    fig.savefig(output, dpi=100, format="png")
    plt.close(fig)


def plot_histogram(key: str, values: Sequence[float], output: pathlib.Path, title: str) -> None:
    plt = _pyplot()
    array = np.asarray(values, dtype=float)
    finite = array[np.isfinite(array)]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.hist(finite, bins=min(60, max(5, int(np.sqrt(finite.size)) + 1)) if finite.size else 1, color="#4477aa")
    if finite.size:
        ax.axvline(float(np.median(finite)), color="#cc3311", linewidth=1, linestyle="--",
                   label=f"median {np.median(finite):.4g}")
        ax.legend(fontsize=8)
    ax.set_xlabel(key)
    ax.set_ylabel("cases")
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(output, dpi=100, format="png")
    plt.close(fig)
