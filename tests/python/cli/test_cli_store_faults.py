"""The command line on stores under faults, end to end on the real ngspice:
two runs on one store, a full disk, a damaged store, read-only media, and
exports and plots that cannot be written. Each ends in one line and an exit
status, keeps every finished case, and leaves no partial file."""

import hashlib
import os
import shutil
import pathlib
import signal
import socket
import sqlite3
import subprocess
import sys

import numpy as np
import pandas
import pytest

import corvantide_batch as cb
from support import RC_MEAS_NETLIST, ac_case, begin, needs_native_batch, small_filesystem, wait_for, write_netlist

COMMAND = pathlib.Path(sys.executable).with_name("corvantide")

# A transient of a few tenths of a second a case, so that a run can be caught in the middle.
SLOWISH_NETLIST = """rc low-pass driven by a sine
.param r=1k
v1 in 0 sin(0 1 1meg)
r1 in out {r}
c1 out 0 1n
.tran 1n 60u
.meas tran vmax max v(out)
.end
"""


def corvantide(*args, cwd, timeout=120):
    return subprocess.run([str(COMMAND), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, check=False)


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def successes(store_path):
    """(case_key, batch_id, finished) of every stored success, read-only."""
    with cb.open_store(store_path) as store:
        return sorted(store.connection.execute("SELECT case_key, batch_id, finished FROM cases WHERE status = 0"))


def stored_successes(store_path):
    """How many successes the store holds; 0 while its run is still creating it."""
    try:
        return len(successes(store_path)) if store_path.is_file() else 0
    except cb.StoreError:
        return 0


@needs_native_batch
def test_a_second_run_on_a_store_in_use_is_refused_and_the_first_keeps_every_success(tmp_path):
    netlist = write_netlist(tmp_path, SLOWISH_NETLIST, "slow.cir")
    sweep = ["-p", "r=1k:2k:12"]
    first = subprocess.Popen([str(COMMAND), "run", str(netlist), *sweep, "--workers", "1", "--store", "s.sqlite",
                              "--no-progress"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stopped = False
    try:
        assert wait_for(lambda: stored_successes(tmp_path / "s.sqlite") >= 2, limit_s=60), "the first run stored no case"
        first.send_signal(signal.SIGSTOP)
        stopped = True
        before = successes(tmp_path / "s.sqlite")
        # The second run would time every case out (1 s each is plenty, but it is never started).
        second = corvantide("run", netlist, *sweep, "--workers", "1", "--timeout", "1", "--store", "s.sqlite",
                            "--no-progress", cwd=tmp_path)
        assert second.returncode == 2 and second.stdout == ""
        assert len(second.stderr.splitlines()) == 1, second.stderr
        assert second.stderr.startswith(f"corvantide: error: store {tmp_path / 's.sqlite'} is in use by another run (pid {first.pid}"
                                        f" on {socket.gethostname()}, since "), second.stderr
        assert second.stderr.endswith("); wait for it to end, or pass another --store\n")
        assert successes(tmp_path / "s.sqlite") == before
        first.send_signal(signal.SIGCONT)
        stopped = False
        out, err = first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            if stopped:
                first.send_signal(signal.SIGCONT)
            first.kill()
            first.communicate()
    assert first.returncode == 0, err
    assert "12 cases: 12 passed, 0 failed" in out and "taken from the store" not in out
    stored = successes(tmp_path / "s.sqlite")
    assert len(stored) == 12 and set(before) <= set(stored)
    again = corvantide("run", netlist, *sweep, "--store", "s.sqlite", "--no-progress", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "ran 0 cases in " in again.stdout and "12 taken from the store (already succeeded)" in again.stdout


@needs_native_batch
def test_show_tells_a_run_still_writing_from_one_that_was_stopped(tmp_path):
    netlist = write_netlist(tmp_path, SLOWISH_NETLIST, "slow.cir")
    run = subprocess.Popen([str(COMMAND), "run", str(netlist), "-p", "r=1k:2k:12", "--workers", "1", "--store",
                            "s.sqlite", "--no-progress"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: stored_successes(tmp_path / "s.sqlite") >= 2, limit_s=60), "the run stored no case"
        run.send_signal(signal.SIGSTOP)  # holds its lock, writes nothing more
        live = corvantide("show", "s.sqlite", cwd=tmp_path)
        stored = stored_successes(tmp_path / "s.sqlite")
        run.kill()  # a killed run leaves its lock file behind, unlocked
        run.wait(timeout=30)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert (tmp_path / "s.sqlite.lock").is_file()
    stopped = corvantide("show", "s.sqlite", cwd=tmp_path)
    assert f"12 cases: {stored} passed, 0 failed, {12 - stored} without a result yet (a run is writing them: pid " \
           f"{run.pid} on {socket.gethostname()}, since " in live.stdout, live.stdout
    assert f"12 cases: {stored} passed, 0 failed, {12 - stored} without a result (the run was stopped)" \
           in stopped.stdout, stopped.stdout
    assert live.returncode == stopped.returncode == 1


@needs_native_batch
def test_a_full_disk_ends_the_run_in_one_line_and_the_same_command_resumes(tmp_path):
    netlist = write_netlist(tmp_path, RC_MEAS_NETLIST, "rc.cir")
    # 400 cases of about 40 kB of vectors each do not fit in 6 MB.
    with small_filesystem(tmp_path / "small", size="6m") as disk:
        store = disk.path / "rc.sqlite"
        command = ["run", netlist, "-p", "r=1k:100k:log:400", "--workers", "2", "--store", store, "--no-progress"]
        full = corvantide(*command, cwd=tmp_path)
        assert full.returncode == 1, full.stderr
        assert full.stderr == (f"corvantide: error: cannot write to store {store} (the disk is full); the cases"
                               " finished before are kept: make room and run the same command again to resume\n")
        kept = successes(store)
        assert 0 < len(kept) < 400
        disk.remount("rw,size=48m")
        resumed = corvantide(*command, cwd=tmp_path)
        assert resumed.returncode == 0, resumed.stderr
        assert f"{len(kept)} taken from the store (already succeeded)" in resumed.stdout
        with cb.open_store(store) as opened:
            frame = opened.to_pandas()
        assert len(frame) == 400 and (frame["status"] == 0).all()
        np.testing.assert_allclose(frame["f3db"], 1 / (2 * np.pi * frame["r"] * 1e-9), rtol=2e-3)


@needs_native_batch
def test_a_damaged_store_is_never_resumed(tmp_path):
    netlist = write_netlist(tmp_path, RC_MEAS_NETLIST, "rc.cir")
    command = ["run", netlist, "-p", "r=1k:100k:log:200", "--store", "s.sqlite", "--no-progress"]
    assert corvantide(*command, cwd=tmp_path).returncode == 0
    store = tmp_path / "s.sqlite"
    data = bytearray(store.read_bytes())
    middle = len(data) // 2
    data[middle - 3000:middle + 3000] = np.random.default_rng(3).integers(0, 256, 6000, dtype=np.uint8).tobytes()
    store.write_bytes(bytes(data))
    before = digest(store)
    for args in (command + ["--resume"], ["show", "s.sqlite"], ["export", "s.sqlite", "t.csv"]):
        done = corvantide(*args, cwd=tmp_path)
        assert done.returncode == 2 and done.stdout == "", done.stderr
        lines = done.stderr.splitlines()
        name = tmp_path / "s.sqlite" if args[0] == "run" else "s.sqlite"  # a run names its store absolutely
        assert len(lines) == 1 and lines[0].startswith(f"corvantide: error: store {name} is damaged ("), lines
        advice = "move it away and rerun, or pass another --store" if args[0] == "run" else "restore it from a copy"
        assert advice in lines[0]
    assert digest(store) == before and not (tmp_path / "t.csv").exists()


@pytest.fixture
def stored(tmp_path):
    """A store of three RC cases written with the package, outside any mount."""
    path = tmp_path / "s.sqlite"
    with cb.Store(path) as store:
        cases = [ac_case(index, 1e3 * (index + 1), points=50) for index in range(3)]
        store.commit(begin(store, cases), cases)
        store.finish_batch()
    return path


def test_show_export_and_plot_read_a_store_on_read_only_media(stored, tmp_path):
    with small_filesystem(tmp_path / "media", size="2m") as media:
        store = media.path / "s.sqlite"
        store.write_bytes(stored.read_bytes())
        shutil.copytree(stored.with_name("s.sqlite-vectors"), media.path / "s.sqlite-vectors")
        media.remount("ro")
        shown = corvantide("show", store, cwd=tmp_path)
        assert shown.returncode == 0 and "3 cases: 3 passed, 0 failed" in shown.stdout, shown.stderr
        assert corvantide("export", store, "out.csv", cwd=tmp_path).returncode == 0
        frame = pandas.read_csv(tmp_path / "out.csv")
        np.testing.assert_allclose(frame["f3db"], 1 / (2e-9 * np.pi * frame["r"]))
        plotted = corvantide("plot", store, "v(out)", "-o", "bode.png", cwd=tmp_path)
        assert plotted.returncode == 0, plotted.stderr
        assert sorted(os.listdir(media.path)) == ["s.sqlite", "s.sqlite-vectors"]


def test_show_on_a_foreign_database_leaves_it_as_it_was(tmp_path):
    path = tmp_path / "other.db"
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE notes (text TEXT)")
    connection.close()
    before = digest(path)
    done = corvantide("show", path, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, f"corvantide: error: {path} is not a corvantide store (an SQLite"
                                                 " database with the tables notes); it is left as it is\n")
    assert digest(path) == before and os.listdir(tmp_path) == ["other.db"]


WRITE_FAULTS = [
    ("full disk", "full", "No space left on device", 1),
    ("read-only folder", "ro", "Read-only file system", 1),
    ("a folder", "folder", None, 2),
    ("/proc", "proc", "No such file or directory", 1),
]


@pytest.mark.parametrize("fault, reason, status", [row[1:] for row in WRITE_FAULTS],
                         ids=[row[0] for row in WRITE_FAULTS])
@pytest.mark.parametrize("command", [["export", "{out}.csv"], ["export", "{out}.parquet"],
                                     ["plot", "v(out)", "-o", "{out}.png"], ["plot", "f3db", "-o", "{out}.png"]],
                         ids=["csv", "parquet", "vector plot", "histogram"])
def test_an_export_or_plot_that_cannot_be_written_leaves_no_partial_file(stored, tmp_path, command, fault, reason,
                                                                          status):
    with small_filesystem(tmp_path / "out", size="1m") as place:
        target = place.path / "table"
        if fault == "proc":
            target = pathlib.Path("/proc/table")
        previous = b"the previous export, kept whole"
        if fault in ("full", "ro"):
            target.with_suffix(pathlib.Path(command[-1]).suffix).write_bytes(previous)
        if fault == "full":
            place.fill()
        if fault == "ro":
            place.remount("ro")
        if fault == "folder":
            target.with_suffix(pathlib.Path(command[-1]).suffix).mkdir()
        args = [part.replace("{out}", str(target)) for part in command]
        listing = sorted(os.listdir(place.path))
        done = corvantide(args[0], stored, *args[1:], cwd=tmp_path)
        out = pathlib.Path(args[-1])
        assert done.returncode == status and done.stdout == "", done.stderr
        expected = (f"corvantide: error: cannot write {out} ({reason}); nothing was written\n" if reason
                    else f"corvantide: error: {out} is a folder: name a file to write\n")
        assert done.stderr == expected
        assert sorted(os.listdir(place.path)) == listing
        if fault in ("full", "ro"):
            assert out.read_bytes() == previous
