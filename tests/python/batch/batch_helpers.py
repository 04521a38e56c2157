"""Helpers of the batch tests: the RC netlist, the -3 dB point of a response,
and a look for processes left running."""

import math
import os

import numpy as np
import pytest

import corvantide_batch as cb

CORNER_DB = -10 * math.log10(2)

# An RC low-pass: -3.01 dB at 1/(2 pi R C). `.meas` finds that point itself; k
# scales a load resistor of 1e15 ohm (too large to matter) and k=0 makes it
# infinite, which ngspice refuses: a case that fails.
RC_NETLIST = """rc low-pass for the batch tests
.param r=1k c=1n k=1
v1 in 0 dc 0 ac 1
r1 in out {r}
c1 out 0 {c}
rload out 0 {1e15/k}
.ac dec 100 10 100meg
.meas ac f3db when vdb(out)=-3.0103
.end
"""


def has_native_batch() -> bool:
    return hasattr(cb._native, "NativeBatch")


needs_native_batch = pytest.mark.skipif(not has_native_batch(), reason="corvantide_batch._native has no NativeBatch")


def corner_hz(frequency: np.ndarray, response: np.ndarray) -> float:
    """Where |response| falls through -3.01 dB, interpolated in log frequency."""
    magnitude_db = 20 * np.log10(np.abs(response))
    below = int(np.argmax(magnitude_db < CORNER_DB))
    assert below > 0, "the response never falls below -3 dB"
    f0, f1 = np.log10(frequency[below - 1 : below + 1].real)
    m0, m1 = magnitude_db[below - 1 : below + 1]
    return float(10 ** (f0 + (CORNER_DB - m0) * (f1 - f0) / (m1 - m0)))


def processes_running(marker: str) -> list[int]:
    """Process ids whose command line contains ``marker``."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                if marker.encode() in handle.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found
