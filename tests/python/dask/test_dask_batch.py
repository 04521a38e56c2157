import dataclasses
import math
import os
import pathlib
import signal
import socket
import subprocess
import sys

import dask
import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import corvantide_batch as cb  # noqa: E402
from corvantide_batch.dask import DaskOptions, slot_settings, run_cases  # noqa: E402
from support import wait_for  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as dask_client:
        yield dask_client


def rc_cases(count):
    return [{"r": 1000.0 + 10.0 * i, "c": 100e-9} for i in range(count)]


def gain_db_at_corner(case):
    frequency = case.vectors["frequency"].real
    corner_hz = 1.0 / (2.0 * math.pi * case.parameters["r"] * case.parameters["c"])
    gain_db = 20.0 * np.log10(np.abs(case.vectors["out"]))
    return float(np.interp(math.log10(corner_hz), np.log10(frequency), gain_db))


def assert_every_case_once(results, cases, batch_store):
    assert [case.index for case in results] == list(range(len(cases)))
    # Every case has its seed, made on the client as for a local run.
    assert [{k: v for k, v in case.parameters.items() if k != "seed"} for case in results] == cases
    assert len({case.parameters["seed"] for case in results}) == len({tuple(sorted(c.items())) for c in cases})
    assert all(case.ok for case in results), results.failed[:3]
    stored = batch_store.cases(results.batch_id, vectors=False)
    assert sorted(case.index for case in stored) == list(range(len(cases)))


def test_a_batch_on_dask_gives_the_local_results_in_order(tmp_path, rc_netlist, client):
    cases = rc_cases(300)
    with cb.Batch(rc_netlist, workers=2, work_dir=tmp_path / "local", progress=False) as batch:
        local = batch.run(cases)
    with cb.Batch(rc_netlist, workers=1, work_dir=tmp_path / "dask", progress=False) as batch:
        on_dask = batch.run(cases, client=client)
        assert_every_case_once(on_dask, cases, batch.store)
    for here, there in zip(local, on_dask, strict=True):
        assert there.status_text == here.status_text == "success"
        assert there.vectors.keys() == here.vectors.keys()
        for name, values in here.vectors.items():
            np.testing.assert_array_equal(there.vectors[name], values)
    for case in on_dask[::50]:
        assert gain_db_at_corner(case) == pytest.approx(-3.01, abs=0.02)


@pytest.mark.parametrize("settings", [{"save": ["v(out)"]}, {"store_vectors": False}], ids=["save", "no-vectors"])
def test_a_batch_that_keeps_some_vectors_keeps_the_same_ones_on_dask(tmp_path, rc_netlist, client, settings):
    cases = rc_cases(20)
    with cb.Batch(rc_netlist, workers=1, work_dir=tmp_path / "local", progress=False, **settings) as batch:
        local = [sorted(case.vectors) for case in batch.run(cases)]
    with cb.Batch(rc_netlist, workers=1, work_dir=tmp_path / "dask", progress=False, **settings) as batch:
        on_dask = [sorted(case.vectors) for case in batch.run(cases, client=client)]
    assert on_dask == local == [["frequency", "out"] if "save" in settings else []] * len(cases)


def test_the_chunks_cover_every_case_once_and_shrink_toward_the_end(tmp_path, rc_netlist, client):
    cases = rc_cases(6000)  # enough for chunks of several times the smallest tail chunk (0.1 s of work)
    got = []
    with distributed.get_task_stream(client) as stream:
        run_cases(client, slot_settings(rc_netlist, work_dir=str(tmp_path)), cases, got.extend,
                  DaskOptions(chunk_seconds=0.5, min_chunks_per_slot=1))
    assert [case.index for case in got] == list(range(len(cases)))
    assert all(case.status_text == "success" for case in got)
    # Chunk keys end in -<first case>-<case count>.
    chunks = sorted({tuple(int(part) for part in str(task["key"]).rsplit("-", 2)[1:]) for task in stream.data
                     if str(task["key"]).startswith("corvantide-chunk-")})
    assert [start for start, _ in chunks] == [0] + [start + count for start, count in chunks[:-1]]
    assert sum(count for _, count in chunks) == len(cases)
    # The last chunks are small, so that no worker computes a full-size chunk alone at the end.
    largest = max(count for _, count in chunks)
    assert max(count for _, count in chunks[-2:]) <= largest // 2, chunks


def test_a_rerun_on_dask_resumes_from_the_store(tmp_path, rc_netlist, client):
    cases = rc_cases(40)
    with cb.Batch(rc_netlist, workers=1, work_dir=tmp_path, progress=False) as batch:
        first = batch.run(cases[:25])
        assert first.ok
        again = batch.run(cases, client=client)
        assert_every_case_once(again, cases, batch.store)
    assert [case.from_store for case in again] == [True] * 25 + [False] * 15


def test_failing_cases_are_statuses_and_a_missing_netlist_on_the_workers_is_reported(tmp_path, rc_netlist, client):
    settings = slot_settings(rc_netlist, work_dir=str(tmp_path))
    moved = dataclasses.replace(settings, netlist_path=str(tmp_path / "elsewhere.cir"))
    got = []
    run_cases(client, moved, rc_cases(5), got.extend, DaskOptions(prestart=False))
    assert [case.index for case in got] == list(range(5))
    assert {case.status_text for case in got} == {"startup_failed"}
    assert "not found on Dask worker" in got[0].message


def test_a_worker_killed_mid_batch_loses_no_case_and_repeats_none(tmp_path, rc_netlist, client):
    cases = rc_cases(3000)
    pids = list(client.run(os.getpid).values())
    assert len(pids) == 2
    got = []

    def collect(group):
        got.extend(group)
        if len(got) > 200 and any(client.processing().values()) and not killed:
            os.kill(pids[0], signal.SIGKILL)
            killed.append(pids[0])

    killed = []
    run_cases(client, slot_settings(rc_netlist, work_dir=str(tmp_path)), cases, collect)
    assert killed, "the batch ended before a worker could be killed"
    assert [case.index for case in got] == list(range(len(cases)))
    assert all(case.status_text == "success" for case in got)
    client.wait_for_workers(2, timeout=60)


# A frequency sweep whose point count is a parameter: a case with millions of points
# produces a result larger than its worker may hold, and the nanny kills that worker.
LARGE_RESULT_NETLIST = """rc low-pass, sweep length as a parameter
.param r=1k c=100n points=20
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac lin {points} 10 1meg
.end
"""


def test_a_case_that_kills_its_worker_is_isolated_and_the_others_run(tmp_path):
    netlist = tmp_path / "sweep.cir"
    netlist.write_text(LARGE_RESULT_NETLIST)
    cases = [{"points": 20.0} for _ in range(24)]
    killer = 17
    cases[killer] = {"points": 3e6}
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                     dashboard_address="127.0.0.1:0", memory_limit="300MiB") as cluster, \
            distributed.Client(cluster) as dask_client:
        got = []
        run_cases(dask_client, slot_settings(netlist, work_dir=str(tmp_path)), cases, got.extend,
                  DaskOptions(chunk_size=8, prestart=False))
    assert [case.index for case in got] == list(range(len(cases)))
    assert [case.index for case in got if case.status_text != "success"] == [killer]
    assert got[killer].status_text == "transport_failure"
    assert "killed its Dask worker" in got[killer].message
    assert all(len(case.plots[0].vectors["frequency"]) == 20 for i, case in enumerate(got) if i != killer)


def _slots_in_this_process():
    from corvantide_batch import _dask_slots

    return sum(len(pool._all) for pool in _dask_slots._pools.values())


@pytest.mark.parametrize(("declared", "options"), [
    ({"corvantide_slots": 1}, DaskOptions(chunk_size=20)),   # the worker declares its licences
    (None, DaskOptions(chunk_size=20, slots_per_worker=1)),  # the batch says how many
], ids=["worker-resource", "slots_per_worker"])
def test_licences_cap_the_simulators_of_a_worker_with_more_threads(tmp_path, rc_netlist, declared, options):
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=2, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", resources=declared) as cluster, \
            distributed.Client(cluster) as dask_client:
        got = []
        run_cases(dask_client, slot_settings(rc_netlist, work_dir=str(tmp_path)), rc_cases(400), got.extend, options)
        slots = list(dask_client.run(_slots_in_this_process).values())
    assert [case.index for case in got] == list(range(400))
    assert slots == [1]


def test_kept_case_folders_are_whole_and_one_per_case(tmp_path, rc_netlist, client):
    cases = rc_cases(30)
    with cb.Batch(rc_netlist, workers=1, work_dir=tmp_path, keep_files="all", progress=False) as batch:
        results = batch.run(cases, client=client)
    folders = [pathlib.Path(case.work_dir) for case in results]
    assert len(set(folders)) == len(cases)
    assert not list(tmp_path.rglob("*.partial"))
    for case, folder in zip(results, folders, strict=True):
        assert folder.name == str(case.index)
        plots = cb.read_rawfile(folder / "case.raw")
        np.testing.assert_array_equal(plots[0].vectors["v(out)"], case.vectors["out"])


def test_the_command_line_runs_a_batch_on_a_dask_scheduler(tmp_path, rc_netlist, client, capsys):
    from corvantide_batch import cli

    address = client.scheduler.address
    code = cli.main(["run", str(rc_netlist), "-p", "r=1k,2k,3k", "--dask", address, "--work-dir", str(tmp_path),
                     "--no-progress"])
    assert code == 0, capsys.readouterr()
    stored = cb.open_store(tmp_path / "rc.sqlite").cases(vectors=False)
    assert [case.parameters["r"] for case in stored] == [1000.0, 2000.0, 3000.0]
    assert all(case.ok for case in stored)


def test_the_command_line_says_so_when_no_scheduler_answers(tmp_path, rc_netlist, capsys):
    from corvantide_batch import cli

    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        code = cli.main(["run", str(rc_netlist), "-p", "r=1k", "--dask", "tcp://127.0.0.1:9", "--work-dir",
                         str(tmp_path), "--no-progress"])
    assert code == 1
    assert "corvantide: error:" in capsys.readouterr().err


def _simulators_under(pids):
    """The ngspice workers descending from the given processes (the Dask workers), without their case processes."""
    parent_of = {}
    names = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    text = stat.read()
            except OSError:
                continue
            names[int(entry)] = text[text.index("(") + 1:text.rindex(")")]
            parent_of[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])

    def under(pid):
        while pid > 1:
            pid = parent_of.get(pid, 0)
            if pid in pids:
                return True
        return False

    # A worker's case processes (forked from it, of its name) are part of that one simulator.
    return sorted(pid for pid, name in names.items() if name.startswith("corvantide-ngs") and under(pid)
                  and not names.get(parent_of.get(pid, 0), "").startswith("corvantide-ngs"))


def test_finished_batches_leave_no_simulator_on_a_long_lived_worker(tmp_path, rc_netlist):
    netlists = [rc_netlist.with_name(f"rc{index}.cir") for index in range(3)]
    for netlist in netlists:
        netlist.write_text(rc_netlist.read_text())
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=2, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", resources={"corvantide_slots": 1}) as cluster, \
            distributed.Client(cluster) as dask_client:
        workers = set(dask_client.run(os.getpid).values())
        left = []
        for netlist in netlists:
            with cb.Batch(netlist, workers=1, work_dir=tmp_path / netlist.stem, progress=False) as batch:
                assert batch.run(rc_cases(40), client=dask_client).ok
            left.append(len(_simulators_under(workers)))
        # Batches that end without releasing theirs (run_cases alone, as a crashed client would):
        # a slot for other settings takes the place of an idle one, within the worker's one slot.
        for netlist in netlists:
            got = []
            run_cases(dask_client, slot_settings(netlist, work_dir=str(tmp_path)), rc_cases(20), got.extend,
                      DaskOptions(chunk_size=10))
            assert len(got) == 20
        slots = list(dask_client.run(_slots_in_this_process).values())
        simulators = len(_simulators_under(workers))
    assert left == [0, 0, 0]
    assert slots == [1] and simulators == 1


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _start_cluster(port, tmp_path):
    """A scheduler and one worker as their own processes, as a farm runs them; (scheduler, worker)."""
    dask_command = pathlib.Path(sys.executable).with_name("dask")
    scheduler = subprocess.Popen([str(dask_command), "scheduler", "--host", "127.0.0.1", "--port", str(port),
                                  "--no-dashboard"], cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = subprocess.Popen([str(dask_command), "worker", f"tcp://127.0.0.1:{port}", "--nthreads", "1",
                               "--no-nanny", "--no-dashboard", "--host", "127.0.0.1"], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return scheduler, worker


def _stop(*processes):
    for process in processes:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_a_scheduler_killed_mid_batch_ends_the_run_in_one_line_and_the_same_command_resumes(tmp_path, rc_netlist):
    port = _free_port()
    command = [str(pathlib.Path(sys.executable).with_name("corvantide")), "run", str(rc_netlist), "-p",
               "r=1k:100k:log:20000", "--dask", f"tcp://127.0.0.1:{port}", "--workers", "1", "--store", "s.sqlite",
               "--no-progress"]
    # The client gives a lost scheduler this long to come back (Dask's connect timeout).
    environment = {**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}
    store_path = tmp_path / "s.sqlite"

    def stored():
        try:
            with cb.open_store(store_path) as store:
                return sum(case.ok for case in store.cases(vectors=False))
        except (cb.StoreError, LookupError, FileNotFoundError):
            return 0

    scheduler, worker = _start_cluster(port, tmp_path)
    run = None
    try:
        run = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment)
        assert wait_for(lambda: stored() >= 200, limit_s=120), "no case came back from the cluster"
        scheduler.kill()
        out, err = run.communicate(timeout=120)
    finally:
        _stop(*(process for process in (run, scheduler, worker) if process is not None))
    kept = stored()
    assert run.returncode == 1, err
    assert err == (f"corvantide: error: lost the Dask scheduler at tcp://127.0.0.1:{port} (the connection to it broke"
                   f" and did not come back); the cases finished before are in the store {store_path}: run the same"
                   " command again to resume\n")
    assert 200 <= kept < 20000
    scheduler, worker = _start_cluster(port, tmp_path)
    try:
        again = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, env=environment, timeout=300,
                               check=False)
    finally:
        _stop(scheduler, worker)
    assert again.returncode == 0, again.stderr
    assert f"{kept} taken from the store (already succeeded)" in again.stdout
    assert stored() == 20000
