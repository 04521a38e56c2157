"""Shared by the Python tests: netlists written into a test's folder, the
processes a test started found in /proc, waiting for a condition, and the
names a type stub declares."""

import ast
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import time
from collections.abc import Callable, Iterable, Iterator

import numpy as np
import pytest

import corvantide_batch as cb
from corvantide_batch.results import merge_vectors

# An RC low-pass: -3.01 dB at 1/(2 pi R C), which the `.meas` finds itself. k
# scales a load resistor of 1e15 ohm (too large to matter) and k=0 makes it
# infinite, which ngspice refuses: a case that fails.
RC_MEAS_NETLIST = """rc low-pass with its corner measured
.param r=1k c=1n k=1
v1 in 0 dc 0 ac 1
r1 in out {r}
c1 out 0 {c}
rload out 0 {1e15/k}
.ac dec 100 10 100meg
.meas ac f3db when vdb(out)=-3.0103
.end
"""

# An RC low-pass with its corner at 1/(2 pi R C) = 1.59 kHz by default.
RC_AC_NETLIST = """rc low-pass
.param r=1k c=100n
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac dec 20 10 10meg
.end
"""

needs_native_batch = pytest.mark.skipif(not hasattr(cb._native, "NativeBatch"),
                                        reason="corvantide_batch._native has no NativeBatch")


def write_netlist(directory: pathlib.Path, text: str, name: str = "circuit.cir") -> pathlib.Path:
    """Writes text as directory/name and returns that path."""
    path = directory / name
    path.write_text(text)
    return path


def stat_of(pid: int) -> tuple[str, int] | None:
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        text = pathlib.Path("/proc", str(pid), "stat").read_text()
    except OSError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return fields[0], int(fields[1])


def _cmdline(pid: int) -> bytes | None:
    try:
        return pathlib.Path("/proc", str(pid), "cmdline").read_bytes()
    except OSError:
        return None


def _pids() -> list[int]:
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def children_of(pid: int, marker: bytes = b"", live_only: bool = False) -> list[int]:
    """Children of pid whose command line contains marker; with live_only,
    zombies not reaped yet are left out."""
    found = []
    for child in _pids():
        state = stat_of(child)
        if state is None or state[1] != pid or (live_only and state[0] in ("Z", "X")):
            continue
        cmdline = _cmdline(child)
        if cmdline is not None and marker in cmdline:
            found.append(child)
    return found


def processes_running(marker: str) -> list[int]:
    """Process ids, of any parent, whose command line contains marker."""
    return [pid for pid in _pids() if marker.encode() in (_cmdline(pid) or b"")]


def wait_for(condition: Callable[[], object], limit_s: float = 60.0) -> bool:
    """Polls condition every 10 ms; False when it is still false after limit_s."""
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def interrupt_host(host: subprocess.Popen, running: Callable[[], object]) -> dict:
    """Sends the host a real SIGINT once running() holds and returns the JSON
    report it prints last; the host is killed if it outlives the test."""
    try:
        assert wait_for(running), "the batch never got its simulators running"
        os.kill(host.pid, signal.SIGINT)
        out, err = host.communicate(timeout=120)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    assert host.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def cpu_ticks(pid: int) -> int:
    """User plus system time of a process in clock ticks; -1 when it is gone."""
    try:
        fields = pathlib.Path("/proc", str(pid), "stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return -1
    return int(fields[11]) + int(fields[12])


def tree_cpu_ticks(pid: int) -> int:
    """cpu_ticks of a process and of every live process below it (a worker and the
    processes it forks for its cases); -1 when the process is gone."""
    ticks = cpu_ticks(pid)
    if ticks < 0:
        return -1
    for child in children_of(pid):
        more = tree_cpu_ticks(child)
        if more > 0:
            ticks += more
    return ticks


def public(names: Iterable[str]) -> set[str]:
    """The names that do not start with an underscore."""
    return {name for name in names if not name.startswith("_")}


def stub_members(tree: ast.Module):
    """(classes, functions, members) of a type stub: its classes and functions by
    name, and a function giving the member names of a class (with its bases
    from the stub)."""
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def members(node):
        names = set()
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                names |= members(classes[base.id])
        for item in node.body:
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                names.add(item.name)
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                names.add(item.target.id)
        return names

    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    return classes, functions, members


class SmallFilesystem:
    """A tmpfs of a few megabytes mounted at ``path`` by the test itself (the
    tests run as root), for a full disk and read-only media; ``remount``
    changes its options (``"ro"``, ``"rw,size=8m"``)."""

    def __init__(self, path: pathlib.Path) -> None:
        self.path = path

    def remount(self, options: str) -> None:
        subprocess.run(["mount", "-o", "remount," + options, str(self.path)], check=True, capture_output=True)

    def fill(self) -> None:
        """Takes every free byte, so the next write fails with ENOSPC."""
        with open(self.path / "filler", "wb", buffering=0) as filler:
            for chunk in (b"\0" * 65536, b"\0" * 512, b"\0"):
                try:
                    while filler.write(chunk):
                        pass
                except OSError:
                    pass

    def free(self) -> None:
        (self.path / "filler").unlink(missing_ok=True)


@contextlib.contextmanager
def small_filesystem(path: pathlib.Path, size: str = "4m") -> Iterator[SmallFilesystem]:
    """Mounts a tmpfs of ``size`` at ``path`` and unmounts it whatever happens;
    skips the test when this machine cannot mount one."""
    path.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0777", "tmpfs", str(path)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here ({done.stderr.strip() or done.returncode}); these rows need root")
    try:
        yield SmallFilesystem(path)
    finally:
        # Lazy: unmounted even while a stopped or dying process still has a file open in it.
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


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
