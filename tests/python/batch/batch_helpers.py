"""Helpers of the batch tests: the -3 dB point of a response, and cases as a
run hands them to its store."""

import math

import numpy as np

import corvantide_batch as cb
from corvantide_batch.results import merge_vectors

CORNER_DB = -10 * math.log10(2)


def corner_hz(frequency: np.ndarray, response: np.ndarray) -> float:
    """Where |response| falls through -3.01 dB, interpolated in log frequency."""
    magnitude_db = 20 * np.log10(np.abs(response))
    below = int(np.argmax(magnitude_db < CORNER_DB))
    assert below > 0, "the response never falls below -3 dB"
    f0, f1 = np.log10(frequency[below - 1 : below + 1].real)
    m0, m1 = magnitude_db[below - 1 : below + 1]
    return float(10 ** (f0 + (CORNER_DB - m0) * (f1 - f0) / (m1 - m0)))


def ac_case(index, r, status=0, points=5):
    """A case as a run delivers it: an AC plot with a complex output and a
    .meas result, and a second plot whose frequency clashes with the first."""
    frequency = np.logspace(1, 5, points)
    out = 1.0 / (1.0 + 1j * frequency * r * 1e-9)
    ac = cb.StoredPlot("ac1", "AC Analysis", "frequency", True, False,
                       {"frequency": frequency, "v(out)": out, "f3db": np.array([1.0 / (2e-9 * np.pi * r)]),
                        "phasor": np.array([1 + 2j])},
                       {"frequency": "frequency", "v(out)": "voltage", "f3db": "frequency", "phasor": "voltage"})
    op = cb.StoredPlot("op1", "Operating Point", "", False, False,
                       {"frequency": np.array([0.0, 1.0]), "v(in)": np.array([1.0])},
                       {"frequency": "frequency", "v(in)": "voltage"})
    plots = [ac, op] if status == 0 else []
    vectors, scalars = merge_vectors(plots)
    return cb.CaseResult(index=index, status=status, status_text="success" if status == 0 else "timeout",
                         message="" if status == 0 else "case timed out", parameters={"r": r, "c": 1e-9},
                         elapsed_seconds=0.25, log="log of %d" % index, plots=plots, vectors=vectors,
                         scalars=scalars, key="key-%g" % r)


def begin(store, cases, corners=None):
    return store.begin_batch(netlist_path="/x/rc.cir", netlist_sha256="abc", simulator="ngspice",
                             simulator_version="ngspice-39", meta={"generator": "grid", "seed": 5},
                             keys=[case.key for case in cases], corners=corners)
