import pickle

import numpy as np
import pytest

from corvantide_batch._dask_slots import ChunkOutcome, WireCase
from corvantide_batch.results import StoredPlot


def plot(name, **vectors):
    return StoredPlot(name=name, title=f"{name} title", scale=next(iter(vectors), ""), complex=any(
        np.iscomplexobj(v) for v in vectors.values()), truncated=name == "cut", vectors=vectors,
        types={key: "voltage" for key in vectors})


@pytest.mark.parametrize("plots_per_case", [
    [[plot("ac1", frequency=np.logspace(1, 6, 7) + 0j, out=np.linspace(1, 0, 7) * (1 - 1j))]],
    [[plot("tran1", time=np.linspace(0, 1e-3, 5), out=np.arange(5.0)),
      plot("op1", out=np.array([0.5]))], []],                       # two plots, then a failed case
    [[plot("cut", time=np.array([]))], [plot("dc1", v=np.arange(3.0))]],  # an empty vector
], ids=["complex", "several-plots-and-a-failure", "empty-vector"])
def test_a_chunk_arrives_as_it_left(plots_per_case):
    cases = [WireCase(index=10 + i, status=0 if plots else 1, status_text="success" if plots else "simulation_failed",
                      message="" if plots else "no convergence", elapsed_seconds=0.25 * i, log="log", work_dir="",
                      plots=plots) for i, plots in enumerate(plots_per_case)]
    sent = ChunkOutcome(start=10, cases=cases, startup_seconds=0.5, run_seconds=1.5, worker_pid=7)
    received = pickle.loads(pickle.dumps(sent, protocol=5))
    assert (received.start, received.startup_seconds, received.run_seconds, received.worker_pid) == (10, 0.5, 1.5, 7)
    assert len(received.cases) == len(cases)
    for got, want in zip(received.cases, cases, strict=True):
        assert (got.index, got.status, got.status_text, got.message, got.elapsed_seconds, got.log) == (
            want.index, want.status, want.status_text, want.message, want.elapsed_seconds, want.log)
        assert [(p.name, p.title, p.scale, p.complex, p.truncated, p.types) for p in got.plots] == [
            (p.name, p.title, p.scale, p.complex, p.truncated, p.types) for p in want.plots]
        for got_plot, want_plot in zip(got.plots, want.plots, strict=True):
            assert list(got_plot.vectors) == list(want_plot.vectors)
            for name, values in want_plot.vectors.items():
                assert got_plot.vectors[name].dtype == values.dtype
                np.testing.assert_array_equal(got_plot.vectors[name], values)
