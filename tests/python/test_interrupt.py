"""Ctrl-C during Simulation.run: a real SIGINT to a host process stops the batch.

The host is a subprocess. It starts a batch of cases that run far longer than
the test waits, the test sends it SIGINT once its simulators run, and the host
reports how long KeyboardInterrupt took to arrive after the signal, how many
child processes it has left, and whether a second batch on the same
Simulation succeeds.
"""

import pathlib
import subprocess
import sys

import pytest

from support import children_of, interrupt_host

REPO = pathlib.Path(__file__).resolve().parents[2]
EMULATOR = REPO / "tests" / "tools" / "spectre_emulator.py"
RC_NETLIST = REPO / "tests" / "fixtures" / "spectre" / "rc_lowpass.scs"

# The host: the signal's arrival is recorded by a thread woken through the
# wakeup fd (at C level, while the main thread waits inside run), so the
# latency is measured from the signal itself to the KeyboardInterrupt.
HOST = r"""
import json, os, signal, sys, threading, time
import corvantide as cv

kind, workspace = sys.argv[1], sys.argv[2]
read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end)
arrived = []
def watch():
    os.read(read_end, 1)
    arrived.append(time.monotonic())
threading.Thread(target=watch, daemon=True).start()

def children():
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            found.append(int(entry))
    return found

if kind == "ngspice":
    simulation = cv.Simulation("builtin", simulator="ngspice", workers=2, work_dir_base=workspace,
                               ngspice_task="rc_tran", timeout_seconds=120)
    # Ten million transient points: each case runs far longer than the test.
    simulation.add_parameter("tran_step_s", 1e-13)
    simulation.add_parameter("tran_stop_s", 1e-6)
    slow, quick = {}, {"tran_step_s": 1e-11, "tran_stop_s": 1e-8}
else:
    simulation = cv.Simulation(sys.argv[3], workers=2, work_dir_base=workspace,
                               timeout_seconds=120)
    simulation.add_parameter("r", 1e3)
    simulation.add_parameter("__hang", 0)
    slow, quick = {"__hang": 1}, {}
    if kind == "spectre_start":
        # The first start-up never ends: the front end never prints its marker.
        os.environ["CORVANTIDE_EMULATOR_FAULT"] = "no_banner"
        slow = {}

report = {}
started = time.monotonic()
try:
    simulation.run([slow] * 20)
    report["outcome"] = "returned"
except KeyboardInterrupt:
    raised = time.monotonic()
    report["outcome"] = "KeyboardInterrupt"
    report["latency_s"] = raised - arrived[0] if arrived else None
report["children_left"] = children()
os.environ.pop("CORVANTIDE_EMULATOR_FAULT", None)
second = simulation.run([quick])
report["second_ok"] = second[0].ok()
report["second_message"] = second[0].message
simulation.cleanup()
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize("kind", ["ngspice", "spectre", "spectre_start"])
def test_sigint_stops_the_batch_and_the_simulation_runs_the_next(kind, tmp_path, monkeypatch):
    input_log = tmp_path / "emulator_input.log"
    pid_file = tmp_path / "emulator.pids"
    if kind.startswith("spectre"):
        monkeypatch.setenv("CORVANTIDE_EMULATOR_PID_FILE", str(pid_file))
        monkeypatch.setenv("CORVANTIDE_SPECTRE", str(EMULATOR))
        monkeypatch.setenv("CORVANTIDE_EMULATOR_TRIVIAL", "1")
        monkeypatch.setenv("CORVANTIDE_EMULATOR_INPUT_LOG", str(input_log))
        monkeypatch.delenv("CORVANTIDE_EMULATOR_FAULT", raising=False)
    host = subprocess.Popen(
        [sys.executable, "-c", HOST, kind, str(tmp_path / "runs"), str(RC_NETLIST)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if kind == "ngspice":
        running = lambda: len(children_of(host.pid, b"\0-b\0")) >= 2
    elif kind == "spectre_start":
        # Both emulators have started (and wait without their marker line).
        running = lambda: pid_file.exists() and len(pid_file.read_text().split()) >= 2
    else:
        # Both emulators have been sent their (hanging) run.
        running = lambda: input_log.exists() and input_log.read_bytes().count(b"sclRun") >= 2
    report = interrupt_host(host, running)
    print(kind, "KeyboardInterrupt after", report["latency_s"], "s")
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["latency_s"] is not None and report["latency_s"] < 2.0
    assert report["children_left"] == []
    assert report["second_ok"], report["second_message"]
