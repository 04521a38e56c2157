"""How a chunk's cases travel between a Dask worker and the client.

A chunk goes column by column (``PackedCases``): its statuses and times as numpy
arrays, each case's plot layout as an index into the chunk's few distinct layouts,
every vector's offset and length in two integer arrays, and the values as one
buffer per dtype. What only some cases have (a message, the log of a failure, a
kept folder, missing measures) goes for those cases alone. Pickled with protocol 5,
as distributed does, the arrays leave as out-of-band buffers without a copy, so a
chunk's size on the wire does not grow with Python objects per case.

The client unpacks a group of cases at a time (``PackedCases.cases``) into
``WireCase`` records whose vectors are read-only views of the buffers.

The cases going out travel the same way (``CaseInputs``): their parameter names once
per distinct set, the values in one float64 array. A chunk's task argument is then a
single object that Dask neither walks nor copies value by value.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = ["CaseInputs", "PackedCases", "WireCase", "WirePlot", "pack_results"]

SUCCESS = 0

# A plot's layout: (name, title, scale, complex, truncated, vector names, types items, dtype strings).
PlotLayout = tuple[str, str, str, bool, bool, tuple[str, ...], tuple[tuple[str, str], ...], tuple[str, ...]]


@dataclass(frozen=True)
class CaseInputs:
    """Cases as the compiled batch takes them (names to floats), packed: case i has the
    names ``names[names_of[i]]`` and, in their order, the next that many ``values``."""

    names: tuple[tuple[str, ...], ...]
    names_of: np.ndarray
    values: np.ndarray

    @classmethod
    def pack(cls, cases: Iterable[Mapping[str, float]]) -> CaseInputs:
        name_ids: dict[tuple[str, ...], int] = {}
        names_of: list[int] = []
        values: list[float] = []
        for case in cases:
            names = tuple(case)
            number = name_ids.get(names)
            if number is None:
                number = name_ids[names] = len(name_ids)
            names_of.append(number)
            values.extend(case.values())
        return cls(names=tuple(name_ids), names_of=np.array(names_of, np.int32), values=np.array(values, np.float64))

    def __len__(self) -> int:
        return len(self.names_of)

    def dicts(self) -> list[dict[str, float]]:
        values = self.values.tolist()
        cases = []
        at = 0
        for number in self.names_of.tolist():
            names = self.names[number]
            cases.append(dict(zip(names, values[at:at + len(names)])))
            at += len(names)
        return cases


@dataclass(slots=True)
class WireCase:
    """One finished case, as the client hands it on.

    Has the attributes of ``corvantide_batch._native.NativeCaseResult`` (plots are
    ``WirePlot``), so the client makes its ``CaseResult`` the same way as for a
    local run. ``index`` is the case's position in the whole batch. The log of a
    successful case does not travel (the store keeps logs of failures only).
    """

    index: int
    status: int
    status_text: str
    message: str
    elapsed_seconds: float
    log: str = ""
    work_dir: str = ""
    plots: list[Any] = field(default_factory=list)
    missing_measures: dict[str, str] = field(default_factory=dict)


class WirePlot:
    """A plot of a ``WireCase``; the fields of ``corvantide_batch.Plot``. Its ``types``
    dict is shared by the chunk's plots of the same layout: read it, do not change it."""

    __slots__ = ("name", "title", "scale", "complex", "truncated", "vectors", "types")

    def __init__(self, name: str, title: str, scale: str, complex: bool, truncated: bool,
                 vectors: dict[str, np.ndarray], types: dict[str, str]) -> None:
        self.name = name
        self.title = title
        self.scale = scale
        self.complex = complex
        self.truncated = truncated
        self.vectors = vectors
        self.types = types

    def __repr__(self) -> str:
        return f"<WirePlot {self.name}: {len(self.vectors)} vectors>"


@dataclass
class PackedCases:
    """The cases ``start .. start + len - 1`` of a batch, packed by column.

    ``layout_of[i]`` indexes ``layouts`` (-1: the case has no plots); the vectors of
    case i are numbers ``vector_first[i] ..`` of ``offsets``/``lengths``, in the order
    its layout names them, each a slice of ``buffers[dtype]``. ``details`` holds
    (message, log, work_dir, missing measures) of the cases that have any; the others
    have ``message`` and nothing else.
    """

    start: int
    statuses: np.ndarray
    elapsed_seconds: np.ndarray
    status_texts: dict[int, str]
    layouts: list[tuple[PlotLayout, ...]] = field(default_factory=list)
    layout_of: np.ndarray = field(default_factory=lambda: np.empty(0, np.int32))
    offsets: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    lengths: np.ndarray = field(default_factory=lambda: np.empty(0, np.int64))
    buffers: dict[str, np.ndarray] = field(default_factory=dict)
    details: dict[int, tuple[str, str, str, dict[str, str]]] = field(default_factory=dict)
    message: str = ""
    # Worked out by the client from the fields above, once per chunk; they do not travel.
    _layouts_with_dicts: list[list[tuple[Any, ...]]] | None = field(default=None, init=False, repr=False, compare=False)
    _vector_numbers: np.ndarray | None = field(default=None, init=False, repr=False, compare=False)

    def __len__(self) -> int:
        return len(self.statuses)

    @classmethod
    def uniform(cls, start: int, count: int, status: int, status_text: str, message: str) -> PackedCases:
        """``count`` cases of one status and message, without plots (a chunk that failed as a whole)."""
        return cls(start=start, statuses=np.full(count, status, np.int32), elapsed_seconds=np.zeros(count),
                   status_texts={status: status_text}, layout_of=np.full(count, -1, np.int32), message=message)

    def cases(self, first: int = 0, stop: int | None = None) -> list[WireCase]:
        """The cases at positions ``first .. stop - 1`` of the chunk."""
        stop = len(self) if stop is None else min(stop, len(self))
        if first >= stop:
            return []
        for buffer in self.buffers.values():
            buffer.flags.writeable = False
        layouts = self._client_layouts()
        layout_of = self.layout_of[first:stop].tolist()
        vector_first = self._vector_first()
        vector = int(vector_first[first])
        vector_stop = int(vector_first[stop])
        offsets = self.offsets[vector:vector_stop].tolist()
        lengths = self.lengths[vector:vector_stop].tolist()
        buffers = self.buffers
        status_texts = self.status_texts
        details = self.details
        default = (self.message, "", "", {})
        cases = []
        at = 0
        for position, status, elapsed, layout in zip(range(first, stop), self.statuses[first:stop].tolist(),
                                                     self.elapsed_seconds[first:stop].tolist(), layout_of):
            plots = []
            if layout >= 0:
                for name, title, scale, is_complex, truncated, names, types, dtypes in layouts[layout]:
                    vectors = {}
                    for vector_name, dtype in zip(names, dtypes):
                        offset = offsets[at]
                        vectors[vector_name] = buffers[dtype][offset:offset + lengths[at]]
                        at += 1
                    plots.append(WirePlot(name, title, scale, is_complex, truncated, vectors, types))
            message, log, work_dir, missing = details.get(position, default)
            cases.append(WireCase(self.start + position, status, status_texts[status], message, elapsed, log,
                                  work_dir, plots, dict(missing)))
        return cases

    def _client_layouts(self) -> list[list[tuple[Any, ...]]]:
        """The layouts with their types as dicts, made once per chunk."""
        made = self._layouts_with_dicts
        if made is None:
            made = [[(name, title, scale, is_complex, truncated, names, dict(types), dtypes)
                     for name, title, scale, is_complex, truncated, names, types, dtypes in layout]
                    for layout in self.layouts]
            self._layouts_with_dicts = made
        return made

    def _vector_first(self) -> np.ndarray:
        """Per case, the number of its first vector; one more entry for the end."""
        first = self._vector_numbers
        if first is None:
            counts = np.array([sum(len(plot[5]) for plot in layout) for layout in self.layouts] + [0], np.int64)
            first = np.zeros(len(self) + 1, np.int64)
            np.cumsum(counts[self.layout_of], out=first[1:])
            self._vector_numbers = first
        return first

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__dataclass_fields__ if not name.startswith("_")}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state, _layouts_with_dicts=None, _vector_numbers=None)


def pack_results(start: int, results: Iterable[Any], work_dirs: Mapping[int, str] | None = None) -> PackedCases:
    """Packs finished cases (objects with the fields of ``_native.NativeCaseResult``, in case
    order) as the cases from ``start`` on; ``work_dirs`` replaces the kept folder of
    the cases at those positions of the chunk."""
    statuses: list[int] = []
    elapsed: list[float] = []
    status_texts: dict[int, str] = {}
    layout_ids: dict[tuple[Any, ...], int] = {}
    layout_of: list[int] = []
    arrays: list[np.ndarray] = []  # every vector of the chunk, in order
    details: dict[int, tuple[str, str, str, dict[str, str]]] = {}
    work_dirs = work_dirs or {}
    dtype_of = operator.attrgetter("dtype")
    for position, case in enumerate(results):
        status = int(case.status)
        statuses.append(status)
        elapsed.append(case.elapsed_seconds)
        if status not in status_texts:
            status_texts[status] = str(case.status_text)
        message = case.message
        log = case.log if status != SUCCESS else ""
        work_dir = work_dirs.get(position, case.work_dir)
        missing = case.missing_measures
        if message or log or work_dir or missing:
            details[position] = (str(message), str(log), str(work_dir), dict(missing))
        plots = case.plots
        if not plots:
            layout_of.append(-1)
            continue
        layout = []
        for plot in plots:
            vectors = plot.vectors
            values = list(vectors.values())
            arrays.extend(values)
            layout.append((plot.name, plot.title, plot.scale, bool(plot.complex), bool(plot.truncated),
                           tuple(vectors), tuple(plot.types.items()), tuple(map(dtype_of, values))))
        key = tuple(layout)
        layout_id = layout_ids.get(key)
        if layout_id is None:
            layout_id = layout_ids[key] = len(layout_ids)
        layout_of.append(layout_id)
    # Where each vector lies: its offset among the vectors of its dtype, worked out per dtype at once.
    dtypes = sorted({dtype for layout in layout_ids for plot in layout for dtype in plot[7]}, key=str)
    code_of = {dtype: code for code, dtype in enumerate(dtypes)}
    layout_codes = [np.array([code_of[dtype] for plot in layout for dtype in plot[7]], np.int8) for layout in layout_ids]
    lengths = np.fromiter(map(operator.attrgetter("size"), arrays), np.int64, len(arrays))
    codes = (np.concatenate([layout_codes[layout] for layout in layout_of if layout >= 0])
             if arrays else np.empty(0, np.int8))
    offsets = np.empty(len(arrays), np.int64)
    buffers = {}
    for code, dtype in enumerate(dtypes):
        numbers = np.flatnonzero(codes == code)
        ends = np.cumsum(lengths[numbers])
        offsets[numbers] = ends - lengths[numbers]
        # axis=None flattens each vector (a 2-D one too) as it joins them.
        buffers[dtype.str] = np.concatenate([arrays[number] for number in numbers.tolist()], axis=None)
    layouts = [tuple((name, title, scale, is_complex, truncated, names, types, tuple(dtype.str for dtype in kinds))
                     for name, title, scale, is_complex, truncated, names, types, kinds in layout)
               for layout in layout_ids]
    return PackedCases(start=start, statuses=np.array(statuses, np.int32),
                       elapsed_seconds=np.array(elapsed, np.float64), status_texts=status_texts,
                       layouts=layouts, layout_of=np.array(layout_of, np.int32), offsets=offsets, lengths=lengths,
                       buffers=buffers, details=details)
