"""Helpers of the batch tests: the -3 dB point of a response."""

import math

import numpy as np

CORNER_DB = -10 * math.log10(2)


def corner_hz(frequency: np.ndarray, response: np.ndarray) -> float:
    """Where |response| falls through -3.01 dB, interpolated in log frequency."""
    magnitude_db = 20 * np.log10(np.abs(response))
    below = int(np.argmax(magnitude_db < CORNER_DB))
    assert below > 0, "the response never falls below -3 dB"
    f0, f1 = np.log10(frequency[below - 1 : below + 1].real)
    m0, m1 = magnitude_db[below - 1 : below + 1]
    return float(10 ** (f0 + (CORNER_DB - m0) * (f1 - f0) / (m1 - m0)))
