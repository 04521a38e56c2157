"""The record of one finished case, ``CaseResult``, and a table of cases.

A case's ``vectors`` are every vector of every plot it produced, as numpy
arrays (float64, or complex128 where the data are complex), keyed by the
vector's name; when a later plot has a vector of a name already taken (the
frequency of a second AC analysis), that one is keyed ``"<plot>.<name>"``.
Its ``scalars`` are every real vector of length one, as a float, under the
same keys: the ``.meas`` results under the names the netlist gives them, an
operating point's node voltages, a Spectre stability analysis' margins. A
complex one-point vector is not a scalar (its meaning is a phasor, not a
number to tabulate); it stays in ``vectors``.
"""

from __future__ import annotations

import dataclasses
import math

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, overload

import numpy as np

if TYPE_CHECKING:
    import pandas

__all__ = ["CaseResult", "PlotLike", "StoredPlot", "case_frame", "keep_vectors", "merge_vectors", "vector_keys"]

SUCCESS = 0


class PlotLike(Protocol):
    """A plot: ``corvantide_batch.Plot`` from a run, ``StoredPlot`` from a store."""

    @property
    def name(self) -> str: ...
    @property
    def title(self) -> str: ...
    @property
    def scale(self) -> str: ...
    @property
    def complex(self) -> bool: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def vectors(self) -> Mapping[str, np.ndarray]: ...
    @property
    def types(self) -> Mapping[str, str]: ...


@dataclass(frozen=True)
class StoredPlot:
    """A plot read back from a store; the same fields as ``corvantide_batch.Plot``."""

    name: str
    title: str
    scale: str
    complex: bool
    truncated: bool
    vectors: dict[str, np.ndarray]
    types: dict[str, str]


def vector_keys(plots: Sequence[tuple[str, Sequence[str]]]) -> list[list[str]]:
    """The key of each vector of each plot (plot name, vector names): the
    vector's own name, or ``"<plot>.<name>"`` when an earlier plot took it."""
    taken: set[str] = set()
    keys: list[list[str]] = []
    for plot_name, names in plots:
        row = []
        for name in names:
            key = name if name not in taken else f"{plot_name}.{name}"
            taken.add(key)
            row.append(key)
        keys.append(row)
    return keys


_LAYOUT_KEYS: dict[tuple[tuple[str, tuple[str, ...]], ...], list[list[str]]] = {}


def merge_vectors(plots: Sequence[PlotLike]) -> tuple[dict[str, np.ndarray], dict[str, float]]:
    """The case's vectors and scalars, keyed as described in the module."""
    layout = tuple([(plot.name, tuple(plot.vectors)) for plot in plots])
    keys = _LAYOUT_KEYS.get(layout)
    if keys is None:
        keys = vector_keys(layout)
        if len(_LAYOUT_KEYS) < 1024:  # the layouts of a batch are few; each case shares its batch's
            _LAYOUT_KEYS[layout] = keys
    vectors: dict[str, np.ndarray] = {}
    scalars: dict[str, float] = {}
    for plot, plot_keys in zip(plots, keys):
        for key, array in zip(plot_keys, plot.vectors.values()):
            vectors[key] = array
            if array.shape == (1,) and not np.iscomplexobj(array):
                scalars[key] = float(array[0])
    return vectors, scalars


@dataclass
class CaseResult:
    """One case of a batch.

    ``index`` is the case's position in the list given to ``Batch.run``;
    ``status`` the core's status number (0 success, 1 simulation_failed,
    2 startup_failed, 3 timeout, 4 transport_failure, 5 exception) and
    ``status_text`` its name. ``log`` is the simulator's output (kept for
    failed cases). ``work_dir`` is the case's kept folder, ``""`` when none
    was kept. ``key`` is the resume key (see ``corvantide_batch.resume``).
    ``from_store`` marks a case that an earlier run computed (skipped on
    resume and read back from the store). ``missing_measures`` names the
    netlist's measures the case did not give, with the simulator's reason
    ("out of interval"); the case's status does not change for them.
    ``parameters`` holds the reserved keys too (``corvantide_batch.case_keys``):
    ``temp``, ``seed`` and ``lib`` (a string).
    """

    index: int
    status: int
    status_text: str
    message: str
    parameters: dict[str, Any]
    elapsed_seconds: float
    log: str = ""
    work_dir: str = ""
    plots: list[PlotLike] = field(default_factory=list)
    vectors: dict[str, np.ndarray] = field(default_factory=dict)
    scalars: dict[str, float] = field(default_factory=dict)
    key: str = ""
    corner: str | None = None
    from_store: bool = False
    missing_measures: dict[str, str] = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        return self.status == SUCCESS

    @classmethod
    def from_native(cls, native: Any, index: int, parameters: Mapping[str, Any], key: str,
                    corner: str | None = None) -> CaseResult:
        """From a ``corvantide_batch._native.CaseResult`` (or an object with its
        fields: ``log``, ``work_dir`` and ``plots`` may be absent); its arrays are not copied."""
        plots = list(getattr(native, "plots", ()))
        vectors, scalars = merge_vectors(plots)
        return cls(index=index, status=int(native.status), status_text=str(native.status_text),
                   message=str(native.message), parameters=dict(parameters),
                   elapsed_seconds=float(native.elapsed_seconds), log=str(getattr(native, "log", "")),
                   work_dir=str(getattr(native, "work_dir", "")), plots=plots, vectors=vectors,
                   scalars=scalars, key=key, corner=corner,
                   missing_measures=dict(getattr(native, "missing_measures", {})))

    def __repr__(self) -> str:
        return (f"<CaseResult {self.index} {self.status_text}: {len(self.vectors)} vectors, "
                f"{len(self.scalars)} scalars{', ' + self.message if self.message else ''}>")


def _plain_name(name: str) -> str:
    """A vector's name for matching a selection: lower case, "v(x)" as "x"."""
    name = name.lower()
    if len(name) > 3 and name.startswith("v(") and name.endswith(")") and "," not in name:
        return name[2:-1]
    return name


def keep_vectors(case: CaseResult, names: Sequence[str]) -> CaseResult:
    """The case with only the named vectors, each plot's scale when one of its
    vectors is kept, and every one-point vector (the rule ngspice's workers
    apply themselves, for the simulators that send everything)."""
    wanted = {_plain_name(name) for name in names}
    plots: list[PlotLike] = []
    for plot in case.plots:
        kept = {name: array for name, array in plot.vectors.items()
                if array.size == 1 or (name != plot.scale and _plain_name(name) in wanted)}
        if plot.scale in plot.vectors and plot.vectors[plot.scale].size != 1 and (
                _plain_name(plot.scale) in wanted or any(plot.vectors[name].size != 1 for name in kept)):
            kept[plot.scale] = plot.vectors[plot.scale]
        plots.append(StoredPlot(plot.name, plot.title, plot.scale, plot.complex, plot.truncated, kept,
                                {name: plot.types.get(name, "") for name in kept}))
    vectors, scalars = merge_vectors(plots)
    return dataclasses.replace(case, plots=plots, vectors=vectors, scalars=scalars)


FIXED_COLUMNS = ("status", "status_text", "message", "elapsed_seconds")


def case_frame(cases: Sequence[CaseResult], vectors: bool = False) -> pandas.DataFrame:
    """A DataFrame with one row per case, indexed by the case index.

    Columns: status, status_text, message, elapsed_seconds, corner (only when
    the cases are named corners), every parameter, every scalar (NaN where a
    case has none, or lacks the measure), and with ``vectors=True`` one column per vector key holding
    that case's numpy array (None where a case has none). A parameter, scalar
    or vector whose name is already a column gets ``"scalar:"`` or
    ``"vector:"`` in front.
    """
    import pandas

    columns: dict[str, list[Any]] = {name: [getattr(case, name) for case in cases] for name in FIXED_COLUMNS}
    if any(case.corner is not None for case in cases):
        columns["corner"] = [case.corner for case in cases]
    _add_keyed(columns, cases, lambda case: case.parameters, "parameter:", float("nan"))
    # A measure every case lacks still has its column, of NaN.
    _add_keyed(columns, cases, lambda case: ({**dict.fromkeys(case.missing_measures, math.nan), **case.scalars}
                                             if case.missing_measures else case.scalars), "scalar:", float("nan"))
    if vectors:
        _add_keyed(columns, cases, lambda case: case.vectors, "vector:", None)
    index = pandas.Index([case.index for case in cases], name="case_index")
    return pandas.DataFrame(columns, index=index)


def _add_keyed(columns: dict[str, list[Any]], cases: Sequence[CaseResult], values_of: Any,
               prefix: str, missing: Any) -> None:
    names: dict[str, None] = {}
    for case in cases:
        names.update(dict.fromkeys(values_of(case)))
    for name in names:
        column = name if name not in columns else prefix + name
        columns[column] = [values_of(case).get(name, missing) for case in cases]
