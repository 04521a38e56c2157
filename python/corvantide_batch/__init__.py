"""Long batches of your own netlist on ngspice or Spectre: steered, stopped,
resumed, stored, and read as numpy arrays.

The companion of the ``corvantide`` module; its compiled part
(``corvantide_batch._native``) links the same core library.
"""

from __future__ import annotations

from ._native import Plot, read_rawfile
from .batch import Batch
from .cases import Cases
from .results import BatchResults, CaseResult, StoredPlot
from .samplers import corners, grid, latin_hypercube, log_uniform, monte_carlo, normal, reproduce, uniform
from .store import Store, Summary, open_store

__all__ = [
    "Batch",
    "BatchResults",
    "CaseResult",
    "Cases",
    "Plot",
    "Store",
    "StoredPlot",
    "Summary",
    "corners",
    "grid",
    "latin_hypercube",
    "log_uniform",
    "monte_carlo",
    "normal",
    "open_store",
    "read_rawfile",
    "reproduce",
    "uniform",
]
