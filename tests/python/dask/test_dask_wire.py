import pickle
from types import SimpleNamespace

import numpy as np
import pytest

from corvantide_batch._dask_slots import ChunkOutcome
from corvantide_batch._dask_wire import CaseInputs, PackedCases, pack_results
from corvantide_batch.results import StoredPlot


def plot(name, **vectors):
    return StoredPlot(name=name, title=f"{name} title", scale=next(iter(vectors), ""), complex=any(
        np.iscomplexobj(v) for v in vectors.values()), truncated=name == "cut", vectors=vectors,
        types={key: "voltage" for key in vectors})


def finished(plots, position, **fields):
    """A finished case with the fields of _native.NativeCaseResult."""
    ok = bool(plots)
    values = {"index": position, "status": 0 if ok else 1, "status_text": "success" if ok else "simulation_failed",
              "message": "" if ok else "no convergence", "elapsed_seconds": 0.25 * position,
              "log": f"log of case {position}", "work_dir": "", "plots": plots, "missing_measures": {}}
    return SimpleNamespace(**{**values, **fields})


AC = [plot("ac1", frequency=np.logspace(1, 6, 7) + 0j, out=np.linspace(1, 0, 7) * (1 - 1j))]


@pytest.mark.parametrize("cases", [
    [finished(AC, 0), finished([plot("ac1", frequency=np.logspace(1, 6, 9) + 0j, out=np.ones(9) * 1j)], 1)],
    [finished([plot("tran1", time=np.linspace(0, 1e-3, 5), out=np.arange(5.0)), plot("op1", out=np.array([0.5]))], 0),
     finished([], 1),                                                  # a failure between two layouts
     finished(AC, 2, missing_measures={"f_hi": "out of interval"}, work_dir="/kept/2")],
    [finished([plot("cut", time=np.array([]))], 0), finished([plot("dc1", v=np.arange(3.0))], 1),
     finished([plot("grid", v=np.arange(6.0).reshape(2, 3))], 2)],     # an empty and a 2-D vector
], ids=["lengths-differ", "layouts-and-a-failure", "empty-and-2d"])
def test_a_chunk_arrives_as_it_left(cases):
    sent = ChunkOutcome(start=10, cases=pack_results(10, cases), startup_seconds=0.5, run_seconds=1.5, worker_pid=7)
    buffers = []
    data = pickle.dumps(sent, protocol=5, buffer_callback=buffers.append)
    # The vectors leave as one out-of-band buffer per dtype, not inside the pickle.
    assert len(buffers) >= len(sent.cases.buffers)
    assert len(data) < 2000
    received = pickle.loads(data, buffers=buffers)
    assert (received.start, received.startup_seconds, received.run_seconds, received.worker_pid) == (10, 0.5, 1.5, 7)
    # Unpacked in groups that split the chunk anywhere, as the client hands it on.
    got = received.cases.cases(0, 1) + received.cases.cases(1, 2) + received.cases.cases(2)
    assert [case.index for case in got] == [10 + i for i in range(len(cases))]
    for case, want in zip(got, cases, strict=True):
        assert (case.status, case.status_text, case.message, case.elapsed_seconds, case.work_dir,
                case.missing_measures) == (want.status, want.status_text, want.message, want.elapsed_seconds,
                                           want.work_dir, want.missing_measures)
        assert case.log == ("" if want.status == 0 else want.log)  # a success's log stays on the worker
        assert [(p.name, p.title, p.scale, p.complex, p.truncated, p.types) for p in case.plots] == [
            (p.name, p.title, p.scale, p.complex, p.truncated, p.types) for p in want.plots]
        for got_plot, want_plot in zip(case.plots, want.plots, strict=True):
            assert list(got_plot.vectors) == list(want_plot.vectors)
            for name, values in want_plot.vectors.items():
                assert got_plot.vectors[name].dtype == values.dtype
                assert not got_plot.vectors[name].flags.writeable
                np.testing.assert_array_equal(got_plot.vectors[name], values.reshape(-1))


def test_a_chunk_of_one_status_carries_no_case_by_case_data():
    packed = PackedCases.uniform(5, 3, 5, "exception", "the chunk failed")
    received = pickle.loads(pickle.dumps(packed, protocol=5))
    assert [(case.index, case.status_text, case.message, case.plots) for case in received.cases()] == [
        (index, "exception", "the chunk failed", []) for index in (5, 6, 7)]


def test_cases_go_out_with_their_own_names_in_their_order():
    cases = [{"r": 1e3, "c": 1e-9, "seed": 7.0}, {"lib=ss": 0.0, "r": 2.2e3}, {"c": 1e-9, "r": 1e3}, {}]
    packed = CaseInputs.pack(cases)
    received = pickle.loads(pickle.dumps(packed, protocol=5))
    assert [list(case.items()) for case in received.dicts()] == [list(case.items()) for case in cases]
    assert len(received.names) == 4 and len(received) == 4
