"""Long batches of your own netlist on ngspice or Spectre: steered, stopped,
resumed, stored, and read as numpy arrays.

The companion of the ``corvantide`` module; its compiled part
(``corvantide_batch._native``) links the same core library.
"""

from __future__ import annotations

from ._native import Plot

__all__ = ["Plot"]
