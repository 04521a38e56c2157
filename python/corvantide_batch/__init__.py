"""Long batches of your own netlist on ngspice or Spectre: steered, stopped,
resumed, stored, and read as numpy arrays.

The companion of the ``corvantide`` module; its compiled part
(``corvantide_batch._native``) links the same core library.
"""

from __future__ import annotations

from ._native import Plot, read_rawfile
from . import batch as _batch
from .batch import Batch
from .cases import Cases
from .psf import PsfData, PsfFamily, PsfPoint, read_psf, read_psf_family
from .characterize import Characterization, characterize, datasheet_from_store
from .optimize import Optimization, optimize
from .results import BatchResults, CaseResult, StoredPlot
from .report import Datasheet, write_datasheet
from .resume import NetlistFileError
from .samplers import corners, grid, latin_hypercube, log_uniform, monte_carlo, normal, reproduce, uniform
from .spec_file import Spec, SpecError, load_spec
from .store import Store, StoreError, Summary, open_store, remove_store



def _run_on_dask(batch: Batch, cases: Cases, *, client: object, resume: bool, progress: bool | None) -> BatchResults:
    # Imported on first use: Dask is an optional dependency and slow to import.
    try:
        from .dask import run_on_dask
    except ImportError as error:
        raise NotImplementedError(f"running on a Dask client needs corvantide_batch.dask: {error}") from None
    return run_on_dask(batch, cases, client=client, resume=resume, progress=progress)


_batch.remote_runner = _run_on_dask

__all__ = [
    "Batch",
    "BatchResults",
    "CaseResult",
    "Cases",
    "Characterization",
    "Datasheet",
    "NetlistFileError",
    "Optimization",
    "Plot",
    "PsfData",
    "PsfFamily",
    "PsfPoint",
    "Spec",
    "SpecError",
    "Store",
    "StoreError",
    "StoredPlot",
    "Summary",
    "characterize",
    "corners",
    "datasheet_from_store",
    "grid",
    "latin_hypercube",
    "load_spec",
    "log_uniform",
    "monte_carlo",
    "normal",
    "open_store",
    "optimize",
    "read_psf",
    "read_psf_family",
    "read_rawfile",
    "remove_store",
    "reproduce",
    "uniform",
    "write_datasheet",
]
