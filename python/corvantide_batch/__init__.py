"""Long batches of your own netlist on ngspice or Spectre: steered, stopped,
resumed, stored, and read as numpy arrays.

The companion of the ``corvantide`` module; its compiled part
(``corvantide_batch._native``) links the same core library.
"""

from __future__ import annotations

from ._native import Plot, read_rawfile
from .batch import Batch
from .cases import Cases
from .characterize import Characterization, characterize, datasheet_from_store
from .results import BatchResults, CaseResult, StoredPlot
from .report import Datasheet, write_datasheet
from .resume import NetlistFileError
from .samplers import corners, grid, latin_hypercube, log_uniform, monte_carlo, normal, reproduce, uniform
from .spec_file import Spec, SpecError, load_spec
from .store import Store, StoreError, Summary, open_store

__all__ = [
    "Batch",
    "BatchResults",
    "CaseResult",
    "Cases",
    "Characterization",
    "Datasheet",
    "NetlistFileError",
    "Plot",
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
    "read_rawfile",
    "reproduce",
    "uniform",
    "write_datasheet",
]
