"""How a chunk's cases travel between a Dask worker and the client.

Thousands of small numpy arrays pickle one by one at a few microseconds each, which
on the client adds up to more than storing the cases. So a chunk's arrays go as one
buffer per dtype, and each case's vectors come back as views into those buffers,
with the plot and vector headers as plain tuples.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .results import StoredPlot

__all__ = ["pack_cases", "unpack_cases"]

# per case: (index, status, status_text, message, elapsed_seconds, log, work_dir, plots, missing_measures)
# per plot: (name, title, scale, complex, truncated, vectors)
# per vector: (name, type, dtype, offset, length)


def pack_cases(cases: Sequence[Any]) -> tuple[list[tuple[Any, ...]], dict[str, np.ndarray]]:
    """Headers and one concatenated buffer per dtype for cases with WireCase's fields."""
    pieces: dict[str, list[np.ndarray]] = {}
    filled: dict[str, int] = {}
    headers = []
    for case in cases:
        plots = []
        for plot in case.plots:
            vectors = []
            for name, values in plot.vectors.items():
                array = np.ascontiguousarray(values).reshape(-1)
                dtype = array.dtype.str
                offset = filled.get(dtype, 0)
                pieces.setdefault(dtype, []).append(array)
                filled[dtype] = offset + array.size
                vectors.append((name, plot.types.get(name, ""), dtype, offset, array.size))
            plots.append((plot.name, plot.title, plot.scale, plot.complex, plot.truncated, vectors))
        headers.append((case.index, case.status, case.status_text, case.message, case.elapsed_seconds,
                        case.log, case.work_dir, plots, dict(getattr(case, "missing_measures", {}))))
    buffers = {dtype: np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
               for dtype, arrays in pieces.items()}
    return headers, buffers


def unpack_cases(headers: Sequence[tuple[Any, ...]], buffers: dict[str, np.ndarray], make_case: Any) -> list[Any]:
    """The cases again, through ``make_case(**fields)``; vectors are read-only views of the buffers."""
    for buffer in buffers.values():
        buffer.flags.writeable = False
    cases = []
    for index, status, status_text, message, elapsed_seconds, log, work_dir, plots, missing_measures in headers:
        stored = []
        for name, title, scale, is_complex, truncated, vectors in plots:
            arrays = {}
            types = {}
            for vector_name, vector_type, dtype, offset, length in vectors:
                arrays[vector_name] = buffers[dtype][offset:offset + length]
                types[vector_name] = vector_type
            stored.append(StoredPlot(name=name, title=title, scale=scale, complex=is_complex, truncated=truncated,
                                     vectors=arrays, types=types))
        cases.append(make_case(index=index, status=status, status_text=status_text, message=message,
                               elapsed_seconds=elapsed_seconds, log=log, work_dir=work_dir, plots=stored,
                               missing_measures=missing_measures))
    return cases
