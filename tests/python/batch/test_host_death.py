"""What a host killed with SIGKILL leaves running, per kind of simulator session.

Each test starts a host subprocess that runs a batch, learns the pids of the
simulator processes the host started, kills the host with SIGKILL and watches
those processes. The ngspice workers of corvantide_batch notice at once (end
of file on their command pipe) and end; the batch-mode ngspice of
corvantide.Simulation runs its case to the end and exits; the Spectre session's
process (the emulator here) ends at its next write to the pipe the host held,
or when it reads its input again (at once when it was idle), and not before.
"""

import json
import os
import pathlib
import platform
import signal
import subprocess
import sys
import time

import pytest

from support import children_of, cpu_ticks, stat_of, wait_for

REPO = pathlib.Path(__file__).resolve().parents[3]
EMULATOR = REPO / "tests" / "tools" / "spectre_emulator.py"
RC_NETLIST = REPO / "tests" / "fixtures" / "spectre" / "rc_lowpass.scs"

# Ten million transient points: far longer than any of these tests runs.
SLOW_TRAN = """rc charging
.param r=1k c=1p
V1 in 0 dc 1
R1 in out {r}
C1 out 0 {c}
.tran 1e-13 1e-6
.end
"""

NATIVE_HOST = r"""
import json, os, sys, time
from corvantide_batch import _native
batch = _native.NativeBatch("ngspice", sys.argv[1], workers=2, work_dir=sys.argv[2])
batch.start()
print(json.dumps({"host": os.getpid()}), flush=True)
batch.submit([{}] * 4)
while True:
    batch.wait(1.0)
"""

SIMULATION_HOST = r"""
import json, os, sys
import corvantide as cv
kind, workspace = sys.argv[1], sys.argv[2]
if kind == "ngspice":
    simulation = cv.Simulation("builtin", simulator="ngspice", workers=2, work_dir_base=workspace,
                               ngspice_task="rc_tran", timeout_seconds=600)
    # A million transient points: a case of several seconds.
    simulation.add_parameter("tran_step_s", 1e-13)
    simulation.add_parameter("tran_stop_s", 1e-7)
    case = {}
else:
    simulation = cv.Simulation(sys.argv[3], workers=2, work_dir_base=workspace, timeout_seconds=600)
    simulation.add_parameter("r", 1e3)
    simulation.add_parameter("__hang", 0)
    simulation.add_parameter("__slow", 0)
    case = {"__hang": 1} if kind == "spectre_hang" else {"__slow": 0.1}
if kind == "spectre_idle":
    # Between batches: the slots' processes wait for their next command.
    simulation.run([{}] * 2)
    print(json.dumps({"host": os.getpid()}), flush=True)
    import time
    time.sleep(3600)
print(json.dumps({"host": os.getpid()}), flush=True)
simulation.run([case] * 4)
"""


def alive(pid):
    """Running, not a zombie waiting for its new parent to reap it."""
    state = stat_of(pid)
    return state is not None and state[0] not in ("Z", "X")


# The numbers of nanosleep and clock_nanosleep, by machine.
SLEEP_CALLS = {"x86_64": ("35", "230"), "aarch64": ("101", "115")}


def sleeping(pid):
    """In a sleep system call right now (what /proc/<pid>/syscall shows first)."""
    try:
        with open(f"/proc/{pid}/syscall") as syscall:
            number = syscall.read().split()[0]
    except (OSError, IndexError):
        return False
    return number in SLEEP_CALLS.get(platform.machine(), ())


def start_host(script, *args):
    host = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = host.stdout.readline()
    assert line, host.stderr.read()
    assert json.loads(line)["host"] == host.pid
    return host


def kill_host(host):
    """SIGKILL, reaped; returns the time of the kill."""
    os.kill(host.pid, signal.SIGKILL)
    killed = time.monotonic()
    host.wait()
    host.stdout.close()
    host.stderr.close()
    return killed


def lifetimes_after(pids, killed, limit_s):
    """Seconds each pid ran on after the kill (None: still running at the limit)."""
    ended = {}
    deadline = killed + limit_s
    while time.monotonic() < deadline and len(ended) < len(pids):
        for pid in pids:
            if pid not in ended and not alive(pid):
                ended[pid] = time.monotonic() - killed
        time.sleep(0.005)
    return [ended.get(pid) for pid in pids]


def test_ngspice_workers_end_within_a_second_of_their_host(tmp_path):
    netlist = tmp_path / "slow.cir"
    netlist.write_text(SLOW_TRAN)
    host = start_host(NATIVE_HOST, netlist, tmp_path / "runs")
    try:
        assert wait_for(lambda: len(children_of(host.pid, b"corvantide-ngspice-worker")) == 2, 30)
        workers = children_of(host.pid, b"corvantide-ngspice-worker")
        # Each worker runs its case in a process of its own, forked from it
        # (and may hold a spare for the next); a case burns CPU in each when
        # the host dies.
        assert wait_for(lambda: all(children_of(pid, b"corvantide-ngspice-worker") for pid in workers), 30)
        assert wait_for(lambda: all(any(cpu_ticks(pid) > 5 for pid in children_of(worker, b"corvantide-ngspice-worker"))
                                    for worker in workers), 30)
        cases = [pid for worker in workers
                 for pid in children_of(worker, b"corvantide-ngspice-worker")]
    finally:
        killed = kill_host(host)
    lifetimes = lifetimes_after(workers + cases, killed, 10.0)
    print("ngspice workers ran on after the host's SIGKILL for", lifetimes, "s")
    assert None not in lifetimes, "a worker outlived its host"
    assert max(lifetimes) < 2.0


def test_batch_mode_ngspice_finishes_its_case_and_starts_no_other(tmp_path):
    host = start_host(SIMULATION_HOST, "ngspice", tmp_path / "runs")
    try:
        assert wait_for(lambda: len(children_of(host.pid, b"\0-b\0")) == 2, 30)
        running = children_of(host.pid, b"\0-b\0")
    finally:
        killed = kill_host(host)
    # Nothing tells ngspice -b that its host is gone (its output goes to a
    # file, its input is /dev/null): each runs its case to the end.
    lifetimes = lifetimes_after(running, killed, 300.0)
    print("batch-mode ngspice ran on after the host's SIGKILL for", lifetimes, "s")
    assert None not in lifetimes
    # No further case starts: no ngspice is left once these have ended.
    leftover = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                if alive(pid) and str(tmp_path).encode() in _cwd_of(pid)]
    assert leftover == []


def _cwd_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/cwd").encode()
    except OSError:
        return b""


@pytest.fixture
def spectre_emulator(monkeypatch, tmp_path):
    pid_file = tmp_path / "emulator.pids"
    monkeypatch.setenv("CORVANTIDE_SPECTRE", str(EMULATOR))
    monkeypatch.setenv("CORVANTIDE_EMULATOR_TRIVIAL", "1")
    monkeypatch.setenv("CORVANTIDE_EMULATOR_PID_FILE", str(pid_file))
    monkeypatch.setenv("CORVANTIDE_EMULATOR_INPUT_LOG", str(tmp_path / "input.log"))
    monkeypatch.delenv("CORVANTIDE_EMULATOR_FAULT", raising=False)
    return pid_file


def test_spectre_process_ends_at_its_next_write_after_the_host_dies(tmp_path, spectre_emulator):
    # A run whose output trickles out, one byte every 0.1 s, as a long
    # simulation prints its progress.
    host = start_host(SIMULATION_HOST, "spectre_slow", tmp_path / "runs", RC_NETLIST)
    input_log = tmp_path / "input.log"
    try:
        assert wait_for(lambda: input_log.exists() and input_log.read_bytes().count(b"sclRun") >= 2, 30)
        emulators = [int(line) for line in spectre_emulator.read_text().split()]
        # Killed only once every emulator sleeps in its hang: one still printing its
        # "Running ..." line would meet the closed pipe and end, which is the other test's case.
        assert wait_for(lambda: all(sleeping(pid) for pid in emulators), 30)
    finally:
        killed = kill_host(host)
    lifetimes = lifetimes_after(emulators, killed, 10.0)
    print("Spectre (emulator, printing) ran on after the host's SIGKILL for", lifetimes, "s")
    # Its next write finds the pipe's reader gone (EPIPE) and it exits.
    assert None not in lifetimes


def test_an_idle_spectre_process_ends_at_end_of_file_on_its_input(tmp_path, spectre_emulator):
    host = start_host(SIMULATION_HOST, "spectre_idle", tmp_path / "runs", RC_NETLIST)
    try:
        emulators = [int(line) for line in spectre_emulator.read_text().split()]
        assert len(emulators) == 2 and all(alive(pid) for pid in emulators)
    finally:
        killed = kill_host(host)
    lifetimes = lifetimes_after(emulators, killed, 10.0)
    print("Spectre (emulator, idle) ran on after the host's SIGKILL for", lifetimes, "s")
    assert None not in lifetimes


def test_a_silent_spectre_process_outlives_its_host(tmp_path, spectre_emulator):
    # A run that prints nothing and never reads its input again (a hung
    # simulation) cannot notice that the host is gone.
    host = start_host(SIMULATION_HOST, "spectre_hang", tmp_path / "runs", RC_NETLIST)
    input_log = tmp_path / "input.log"
    try:
        assert wait_for(lambda: input_log.exists() and input_log.read_bytes().count(b"sclRun") >= 2, 30)
        emulators = [int(line) for line in spectre_emulator.read_text().split()]
        # Killed only once every emulator sleeps in its hang: one still printing its
        # "Running ..." line would meet the closed pipe and end, which is the other test's case.
        assert wait_for(lambda: all(sleeping(pid) for pid in emulators), 30)
    finally:
        killed = kill_host(host)
    try:
        lifetimes = lifetimes_after(emulators, killed, 3.0)
        print("Spectre (emulator, hung) after the host's SIGKILL:", lifetimes, "(None: still running)")
        assert lifetimes == [None] * len(emulators)
    finally:
        # The test started them (through its host); it ends them by their own pids.
        for pid in emulators:
            if alive(pid):
                os.killpg(pid, signal.SIGKILL)
