"""corvantide_batch._native.NativeBatch on the real ngspice worker, used directly."""

import math
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from corvantide_batch import _native
from support import children_of, interrupt_host, tree_cpu_ticks, write_netlist

RC_AC = """rc low-pass
.param r=1k c=1n
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac dec 20 1 1e9
.end
"""

# By default ten million transient points: only a cancel ends it in time.
SLOW_TRAN = """rc charging
.param r=1k c=1p tstop=1e-6
V1 in 0 dc 1
R1 in out {r}
C1 out 0 {c}
.tran 1e-13 {tstop}
.end
"""


@pytest.fixture(autouse=True)
def installed_worker(monkeypatch):
    """The worker installed with the package, found beside _native."""
    monkeypatch.delenv("CORVANTIDE_NGSPICE_WORKER", raising=False)


def netlist(tmp_path, text, name="circuit.cir"):
    return str(write_netlist(tmp_path, text, name))


def worker_children():
    """Live ngspice workers whose parent is this process."""
    return children_of(os.getpid(), b"corvantide-ngspice-worker", live_only=True)


def drain(batch, expected):
    results = []
    while len(results) < expected:
        finished = batch.wait(30.0)
        assert finished or batch.running, "the batch ended without every case"
        results.extend(finished)
    return results


def corner_hz(frequency, response):
    """Frequency where |H| crosses 1/sqrt(2), interpolated on log frequency."""
    magnitude = np.abs(response)
    k = int(np.argmax(magnitude < 1 / math.sqrt(2)))
    f0, f1 = math.log(frequency[k - 1].real), math.log(frequency[k].real)
    m0, m1 = magnitude[k - 1], magnitude[k]
    return math.exp(f0 + (1 / math.sqrt(2) - m0) * (f1 - f0) / (m1 - m0))


def test_rc_batch_results_per_index_with_the_corner_at_one_over_two_pi_rc(tmp_path):
    with _native.NativeBatch("ngspice", netlist(tmp_path, RC_AC), workers=2,
                             work_dir=str(tmp_path / "runs")) as batch:
        assert batch.parameters == {"r": "1k", "c": "1n"}
        assert batch.simulator_version == ""
        batch.start()
        assert batch.simulator_version.startswith("ngspice-")
        cases = [{"r": 1e3 * (1 + k), "c": 1e-9} for k in range(10)]
        batch.submit(cases)
        results = drain(batch, len(cases))
        assert sorted(r.index for r in results) == list(range(len(cases)))
        assert batch.finished_count == len(cases)
        assert batch.wait(0.0) == []
        for result in results:
            assert (result.status, result.status_text, result.message) == (0, "success", "")
            assert result.work_dir == ""  # keep_files none
            assert result.elapsed_seconds > 0
            ac = result.plots[0]
            assert ac.scale == "frequency" and ac.complex
            out = ac.vectors["out"]
            assert out.dtype == np.complex128
            fc = 1 / (2 * math.pi * cases[result.index]["r"] * 1e-9)
            assert corner_hz(ac.vectors["frequency"], out) == pytest.approx(fc, rel=1e-2)
    assert worker_children() == []


@pytest.mark.parametrize("kwargs, error, text", [
    ({"simulator": "hspice"}, ValueError, 'simulator must be "ngspice" or "spectre": hspice'),
    ({"keep_files": "some"}, ValueError, 'keep_files must be "none", "failed" or "all": some'),
    ({"workers": 0}, ValueError, "workers must be positive"),
    ({"timeout_seconds": 0}, ValueError, "timeout_seconds must be positive"),
    ({"netlist_path": "/nonexistent/circuit.cir"}, ValueError,
     "netlist not found: /nonexistent/circuit.cir"),
])
def test_bad_options_are_value_errors(tmp_path, kwargs, error, text):
    arguments = {"simulator": "ngspice", "netlist_path": netlist(tmp_path, RC_AC),
                 "work_dir": str(tmp_path / "runs")}
    arguments.update(kwargs)
    with pytest.raises(error) as raised:
        _native.NativeBatch(arguments.pop("simulator"), arguments.pop("netlist_path"), **arguments)
    assert str(raised.value) == text


@pytest.mark.parametrize("named_by", ["environment", "package"])
def test_a_batch_given_no_worker_runs_the_one_the_package_finds(tmp_path, monkeypatch, write_script, named_by):
    # A stand-in that exits 3 at once: the start fails, and says so, only if it was the program started.
    stand_in = str(write_script("stand-in-worker", "exit 3"))
    if named_by == "environment":
        monkeypatch.setenv("CORVANTIDE_NGSPICE_WORKER", stand_in)
    else:
        from corvantide_batch import _worker_program
        monkeypatch.setattr(_worker_program, "worker_executable", lambda: stand_in)
    with _native.NativeBatch("ngspice", netlist(tmp_path, RC_AC), work_dir=str(tmp_path / "runs")) as batch:
        with pytest.raises(RuntimeError, match="exit_code=3"):
            batch.start()
    assert worker_children() == []


def test_bad_cases_are_rejected_before_anything_runs(tmp_path):
    with _native.NativeBatch("ngspice", netlist(tmp_path, RC_AC),
                             work_dir=str(tmp_path / "runs")) as batch:
        with pytest.raises(ValueError, match=r"^case 1: unknown parameter: rr; the netlist declares: r, c$"):
            batch.submit([{"r": 1.0}, {"rr": 2.0}])
        with pytest.raises(ValueError, match=r"^case 0: parameter c is not finite: nan$"):
            batch.submit([{"c": float("nan")}])
        assert not batch.running and batch.finished_count == 0
        assert worker_children() == []  # nothing was started


def test_cases_prepared_while_a_list_runs_are_checked_then_and_submitted_once(tmp_path):
    with _native.NativeBatch("ngspice", netlist(tmp_path, RC_AC), workers=2,
                             work_dir=str(tmp_path / "runs")) as batch, \
            _native.NativeBatch("ngspice", netlist(tmp_path, RC_AC, "other.cir"),
                                work_dir=str(tmp_path / "other")) as other:
        batch.submit([{"r": 1e3}])
        with pytest.raises(ValueError, match=r"^case 1: unknown parameter: rr; the netlist declares: r, c$"):
            batch.prepare([{"r": 1.0}, {"rr": 2.0}])
        following = batch.prepare([{"r": 2e3}, {"r": 4e3}])
        assert len(following) == 2 and not following.submitted
        assert len(drain(batch, 1)) == 1
        with pytest.raises(ValueError, match="^these cases were prepared by another batch$"):
            other.submit(following)
        batch.submit(following)
        assert following.submitted
        results = sorted(drain(batch, 2), key=lambda result: result.index)
        with pytest.raises(ValueError, match="^these cases were submitted already$"):
            batch.submit(following)
    assert [result.status for result in results] == [0, 0]
    corners = [corner_hz(result.plots[0].vectors["frequency"], result.plots[0].vectors["out"])
               for result in results]
    for r, corner in zip((2e3, 4e3), corners):
        assert corner == pytest.approx(1 / (2 * math.pi * r * 1e-9), rel=1e-2)


def wait_until_busy(pids, limit_seconds=30.0):
    """Waits until every process has used CPU since the call: its case is running.

    A cancel that came before a runner handed its case over would find that
    worker idle, and an idle worker rightly survives a cancel."""
    start = {pid: tree_cpu_ticks(pid) for pid in pids}
    deadline = time.monotonic() + limit_seconds
    while time.monotonic() < deadline:
        if all(tree_cpu_ticks(pid) > start[pid] for pid in pids):
            return
        time.sleep(0.02)
    raise AssertionError(f"workers {pids} did not start their cases")


def test_cancel_kills_the_running_workers_and_the_slots_run_the_next_batch(tmp_path):
    batch = _native.NativeBatch("ngspice", netlist(tmp_path, SLOW_TRAN), workers=2,
                                work_dir=str(tmp_path / "runs"))
    batch.start()
    busy = worker_children()
    assert len(busy) == 2
    batch.submit([{}] * 6)
    assert batch.running
    with pytest.raises(RuntimeError, match="^a batch is still running$"):
        batch.submit([{}])
    wait_until_busy(busy)
    cancel = threading.Thread(target=batch.cancel)
    cancel.start()
    cancel.join(60)  # a guard against a hang, not a time limit
    assert not cancel.is_alive(), "cancel did not return"
    assert not batch.running
    assert batch.wait(0.0) == []  # the cases the cancel ended are not delivered
    assert not set(busy) & set(worker_children()), "a killed worker is still there"

    batch.submit([{"tstop": 1e-9}, {"tstop": 2e-9}])
    results = drain(batch, 2)
    assert [r.status_text for r in results] == ["success", "success"]
    batch.close()
    batch.close()
    assert worker_children() == []
    assert not batch.running
    with pytest.raises(RuntimeError, match="^the batch is closed$"):
        batch.wait(0.0)


def test_keep_files_failed_keeps_a_failed_case_with_its_log(tmp_path):
    # A case that outlasts its time limit fails; a quick one succeeds.
    with _native.NativeBatch("ngspice", netlist(tmp_path, SLOW_TRAN), work_dir=str(tmp_path / "runs"),
                             keep_files="failed", timeout_seconds=1) as batch:
        batch.submit([{"tstop": 1e-9}, {"r": 2e3}])
        results = sorted(drain(batch, 2), key=lambda r: r.index)
    ok, failed = results
    assert ok.status_text == "success" and ok.work_dir == ""
    assert (failed.status, failed.status_text) == (3, "timeout")
    assert failed.plots == []
    folder = pathlib.Path(failed.work_dir)
    assert folder.parent.name == "cases"
    log = (folder / "case.log").read_text()
    assert "message: " + failed.message in log
    assert "parameters: r=2000" in log
    # Only the failed case's folder is left.
    assert [p.name for p in folder.parent.iterdir()] == [folder.name]


REPO = pathlib.Path(__file__).resolve().parents[3]


def test_spectre_batch_reads_every_psf_file_of_each_case(tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANTIDE_SPECTRE", str(REPO / "tests" / "tools" / "spectre_emulator.py"))
    for name in ("CORVANTIDE_EMULATOR_FAULT", "CORVANTIDE_EMULATOR_TRIVIAL"):
        monkeypatch.delenv(name, raising=False)
    netlist_path = REPO / "tests" / "fixtures" / "spectre" / "rc_lowpass.scs"
    with _native.NativeBatch("spectre", str(netlist_path), workers=2, work_dir=str(tmp_path / "runs"),
                             timeout_seconds=60) as batch:
        assert batch.parameters == {"r": "1k", "c": "1n", "vin": "1", "vbias": "2"}
        cases = [{"r": 1e3 * (1 + k)} for k in range(3)] + [{"r": 1e3, "vbias": 3.0}]
        batch.submit(cases)
        results = sorted(drain(batch, len(cases)), key=lambda r: r.index)
        assert batch.simulator_version == ""
    for case, result in zip(cases, results):
        assert result.status_text == "success", result.message
        assert result.work_dir == ""
        plots = {plot.name: plot for plot in result.plots}
        assert set(plots) == {"ac.ac", "dc.dc", "dcOp.dc", "tran.tran"}
        ac = plots["ac.ac"]
        fc = 1 / (2 * math.pi * case["r"] * 1e-9)
        assert corner_hz(ac.vectors[ac.scale], ac.vectors["out"]) == pytest.approx(fc, rel=1e-2)
        # The operating point: scalars as vectors of one value; mid is vbias halved.
        mid = plots["dcOp.dc"].vectors["mid"]
        assert mid.shape == (1,) and mid[0] == pytest.approx(case.get("vbias", 2.0) / 2)
    # keep_files none: no case folder is left in any slot.
    assert not any((tmp_path / "runs").glob("worker_*/cases/*"))


START_HOST = r"""
import json, os, signal, sys, threading, time
from corvantide_batch import _native

read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end)
arrived = []
threading.Thread(target=lambda: (os.read(read_end, 1), arrived.append(time.monotonic())),
                 daemon=True).start()
os.environ["CORVANTIDE_EMULATOR_FAULT"] = "no_banner"  # the start-up never ends
batch = _native.NativeBatch("spectre", sys.argv[1], workers=2, work_dir=sys.argv[2],
                            timeout_seconds=600)
report = {}
try:
    batch.start()
    report["outcome"] = "started"
except KeyboardInterrupt:
    report["outcome"] = "KeyboardInterrupt"
    report["latency_s"] = time.monotonic() - arrived[0] if arrived else None
report["children_left"] = [
    pid for pid in os.listdir("/proc") if pid.isdigit() and os.path.exists("/proc/%s/stat" % pid)
    and int(open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[1]) == os.getpid()]
del os.environ["CORVANTIDE_EMULATOR_FAULT"]
batch.start()
batch.submit([{"r": 2e3}])
finished = []
while not finished:
    finished = batch.wait(30.0)
report["second"] = finished[0].status_text
batch.close()
print(json.dumps(report), flush=True)
"""


def test_sigint_ends_a_spectre_start_up_that_hangs(tmp_path, monkeypatch):
    pid_file = tmp_path / "emulator.pids"
    monkeypatch.setenv("CORVANTIDE_SPECTRE", str(REPO / "tests" / "tools" / "spectre_emulator.py"))
    monkeypatch.setenv("CORVANTIDE_EMULATOR_TRIVIAL", "1")
    monkeypatch.setenv("CORVANTIDE_EMULATOR_PID_FILE", str(pid_file))
    netlist_path = REPO / "tests" / "fixtures" / "spectre" / "rc_lowpass.scs"
    host = subprocess.Popen([sys.executable, "-c", START_HOST, str(netlist_path), str(tmp_path / "runs")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    report = interrupt_host(host, lambda: pid_file.exists() and len(pid_file.read_text().split()) >= 2)
    print("NativeBatch.start: KeyboardInterrupt after", report.get("latency_s"), "s")
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["latency_s"] is not None and report["latency_s"] < 2.0
    assert report["children_left"] == []  # both hung start-ups were killed and reaped
    assert report["second"] == "success"
