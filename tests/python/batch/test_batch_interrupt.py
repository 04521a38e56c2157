"""Ctrl-C and kill -9 of the Python host during a batch, in a subprocess."""

import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import corvantide_batch as cb
from support import needs_native_batch, processes_running

pytestmark = needs_native_batch

TOTAL = 50_000  # far more than run before the signal comes

HOST = textwrap.dedent("""
    import sys
    import corvantide_batch as cb

    netlist, store, work = sys.argv[1:4]
    cases = cb.grid(r=[1e3 + i for i in range({total})], c=[1e-9])
    with cb.Batch(netlist, store=store, work_dir=work, workers=2, progress=False) as batch:
        print("running", flush=True)
        batch.run(cases)
    print("finished", flush=True)
""")


def start_host(tmp_path, rc_netlist):
    """Starts a host running the RC batch with a worker executable path of its own
    (a symbolic link, so that its processes can be told apart from others)."""
    worker = pathlib.Path(cb.batch._worker_executable())
    own_worker = tmp_path / "worker-of-this-test"
    own_worker.symlink_to(worker)
    script = tmp_path / "host.py"
    script.write_text(HOST.format(total=TOTAL))
    store = tmp_path / "rc.sqlite"
    environment = dict(os.environ, CORVANTIDE_NGSPICE_WORKER=str(own_worker))
    host = subprocess.Popen([sys.executable, str(script), str(rc_netlist), str(store), str(tmp_path / "work")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    return host, store, str(own_worker)


def stored_rows(store):
    if not store.exists():
        return 0
    connection = sqlite3.connect(store, timeout=10)
    try:
        return connection.execute("SELECT count(*) FROM cases").fetchone()[0]
    except sqlite3.OperationalError:  # the tables are not there yet
        return 0
    finally:
        connection.close()


def wait_for_rows(host, store, count, limit_seconds=60):
    deadline = time.monotonic() + limit_seconds
    while stored_rows(store) < count:
        assert host.poll() is None, host.communicate()
        assert time.monotonic() < deadline, f"fewer than {count} cases stored after {limit_seconds} s"
        time.sleep(0.05)


def wait_gone(marker, limit_seconds=5):
    deadline = time.monotonic() + limit_seconds
    while processes_running(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    return processes_running(marker)


def test_ctrl_c_stops_the_batch_and_keeps_what_finished(tmp_path, rc_netlist):
    host, store, marker = start_host(tmp_path, rc_netlist)
    try:
        wait_for_rows(host, store, 20)
        assert processes_running(marker)
        host.send_signal(signal.SIGINT)
        # Generous: this catches a batch that runs on to its end, not a slow reaction.
        out, err = host.communicate(timeout=30)
    finally:
        host.kill()
        host.communicate()
    assert host.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err and "finished" not in out
    assert wait_gone(marker, limit_seconds=0) == []
    with cb.open_store(store) as opened:
        summary = opened.summary()
        assert summary.by_status == {"success": summary.stored}
        assert 20 <= summary.stored < TOTAL
        frame = opened.to_pandas()
        assert frame.index.is_unique and frame["f3db"].notna().all()


def test_kill_9_of_the_host_then_resume_gives_every_case_once(tmp_path, rc_netlist):
    host, store, marker = start_host(tmp_path, rc_netlist)
    try:
        wait_for_rows(host, store, 50)
    finally:
        host.kill()
        host.communicate()
    assert host.returncode == -signal.SIGKILL
    # No worker outlives its host by more than about a second.
    assert wait_gone(marker, limit_seconds=2) == []
    before = stored_rows(store)
    assert before >= 50
    cases = cb.grid(r=[1e3 + i for i in range(TOTAL)], c=[1e-9])[: before + 40]
    with cb.Batch(rc_netlist, store=store, work_dir=tmp_path / "work", progress=False) as batch:
        results = batch.run(cases)
    assert results.ok and len(results) == len(cases)
    assert sum(r.from_store for r in results) == before
    assert [r.parameters["r"] for r in results] == [case["r"] for case in cases]
    connection = sqlite3.connect(store)
    try:
        rows = connection.execute("SELECT count(*), count(DISTINCT case_key), min(status), max(status)"
                                  " FROM cases").fetchone()
        latest = connection.execute("SELECT count(*) FROM case_table WHERE batch_id ="
                                    " (SELECT max(id) FROM batches)").fetchone()
    finally:
        connection.close()
    assert rows == (before + 40, before + 40, 0, 0) and latest == (before + 40,)
    # Every case's vectors are whole: the corner where |out| is 1/sqrt(2) is 1/(2 pi R C), and
    # what the killed host had written beyond its last commit is gone from the segment.
    with cb.open_store(store) as opened:
        for case in opened.cases():
            frequency, out = case.vectors["frequency"].real, np.abs(case.vectors["out"])
            corner = np.interp(3.0103, -20 * np.log10(out), frequency)
            assert corner == pytest.approx(1 / (2 * np.pi * case.parameters["r"] * 1e-9), rel=0.01)
        (end,) = opened.connection.execute("SELECT max(byte_offset + byte_count) FROM vector_blocks").fetchone()
        assert sum(file.stat().st_size for file in opened.vectors_folder.iterdir()) == end
