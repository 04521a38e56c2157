import sys

import dask
import numpy as np
import pytest

dask_jobqueue = pytest.importorskip("dask_jobqueue")
distributed = pytest.importorskip("distributed")

import corvantide_batch as cb  # noqa: E402
from corvantide_batch.dask import DaskOptions, slot_settings, run_cases  # noqa: E402


LOOPBACK = {"scheduler_options": {"host": "127.0.0.1", "dashboard_address": "127.0.0.1:0"},
            "worker_extra_args": ["--host", "127.0.0.1", "--no-dashboard", "--resources", "corvantide_slots=1"]}


def slurm_cluster(slurm, tmp_path):
    return dask_jobqueue.SLURMCluster(
        cores=1, processes=1, memory="1GiB", queue="debug", walltime="00:10:00", python=sys.executable,
        log_directory=str(tmp_path / "jobs"), death_timeout=30, **LOOPBACK)


@pytest.mark.slurm
def test_a_batch_runs_on_a_slurm_job(slurm, tmp_path, rc_netlist):
    cases = [{"r": 1000.0 + 50.0 * i, "c": 100e-9} for i in range(200)]
    with slurm_cluster(slurm, tmp_path) as cluster, distributed.Client(cluster) as client:
        cluster.scale(jobs=1)
        client.wait_for_workers(1, timeout=120)
        with cb.Batch(rc_netlist, work_dir=tmp_path / "batch", progress=False) as batch:
            results = batch.run(cases, client=client)
        assert slurm.run("squeue", "-h", "-o", "%i").stdout.split(), "the batch did not run in a Slurm job"
    assert [case.index for case in results] == list(range(len(cases)))
    assert results.ok, results.failed[:3]
    for case in results[::40]:
        corner_hz = 1.0 / (2 * np.pi * case.parameters["r"] * case.parameters["c"])
        gain_db = 20 * np.log10(np.abs(case.vectors["out"]))
        at_corner = np.interp(np.log10(corner_hz), np.log10(case.vectors["frequency"].real), gain_db)
        assert at_corner == pytest.approx(-3.01, abs=0.02)


@pytest.mark.slurm
def test_a_cancelled_job_under_adaptive_scaling_loses_no_case(slurm, tmp_path, rc_netlist):
    cases = [{"r": 1000.0 + i, "c": 100e-9} for i in range(6000)]
    got = []
    cancelled = []

    def collect(group):
        got.extend(group)
        jobs = slurm.run("squeue", "-h", "-t", "RUNNING", "-o", "%i").stdout.split()
        if len(got) > 300 and jobs and not cancelled:
            assert slurm.run("scancel", jobs[0]).returncode == 0
            cancelled.append(jobs[0])

    # A lost worker's job is replaced after this long instead of the default 15 s.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "1s"}), \
            slurm_cluster(slurm, tmp_path) as cluster, distributed.Client(cluster) as client:
        cluster.adapt(minimum=1, maximum=1, interval="500ms", wait_count=1)
        client.wait_for_workers(1, timeout=120)
        run_cases(client, slot_settings(rc_netlist, work_dir=str(tmp_path / "batch")), cases, collect,
                  DaskOptions(chunk_size=100, idle_timeout_seconds=120))
    assert cancelled, "the batch ended before its job could be cancelled"
    assert [case.index for case in got] == list(range(len(cases)))
    failed = [(case.index, case.status_text, case.message) for case in got if case.status_text != "success"]
    assert not failed, failed[:3]


@pytest.mark.parametrize(("cluster_class", "expected_lines"), [
    ("LSFCluster", ['#BSUB -q normal', '#BSUB -R "rusage[spectre_lic=1]"', "--resources corvantide_slots=1"]),
    ("PBSCluster", ["#PBS -q normal", "#PBS -l spectre_lic=1", "--resources corvantide_slots=1"]),
])
def test_farm_job_scripts_carry_the_licence_resource(cluster_class, expected_lines):
    licence = {"LSFCluster": ['-R "rusage[spectre_lic=1]"'], "PBSCluster": ["-l spectre_lic=1"]}[cluster_class]
    extra = {"use_stdin": True} if cluster_class == "LSFCluster" else {}
    with getattr(dask_jobqueue, cluster_class)(cores=2, memory="4GiB", queue="normal", walltime="01:00",
                                               job_extra_directives=licence, **LOOPBACK, **extra) as cluster:
        script = cluster.job_script()
    for line in expected_lines:
        assert line in script, script
    assert sys.executable in script


@pytest.mark.parametrize(("config", "given", "expected"), [
    pytest.param({}, None, {"host": "{ip}", "dashboard_address": "{ip}:8787"}, id="nothing configured: this host"),
    pytest.param({"jobqueue.slurm.interface": "lo"}, None, {"dashboard_address": "127.0.0.1:8787"},
                 id="the jobs' interface"),
    pytest.param({"jobqueue.slurm.scheduler-options": {"interface": "lo", "port": 0}}, None,
                 {"interface": "lo", "port": 0, "dashboard_address": "127.0.0.1:8787"},
                 id="the scheduler's own interface"),
    pytest.param({"jobqueue.slurm.scheduler-options": {"host": "10.1.2.3"}}, None,
                 {"host": "10.1.2.3", "dashboard_address": "10.1.2.3:8787"}, id="a configured host"),
    pytest.param({"jobqueue.slurm.scheduler-options": {"host": "0.0.0.0", "dashboard_address": ":8787"}}, None,
                 {"host": "0.0.0.0", "dashboard_address": ":8787"}, id="all interfaces when configured so"),
    pytest.param({"jobqueue.slurm.scheduler-options": {"host": "10.1.2.3"}}, LOOPBACK["scheduler_options"],
                 LOOPBACK["scheduler_options"], id="given options win"),
])
def test_the_scheduler_and_dashboard_bind_where_configured_else_to_this_host(config, given, expected):
    from distributed.utils import get_ip

    from corvantide_batch.dask import jobqueue_scheduler_options

    with dask.config.set(config):
        options = jobqueue_scheduler_options("slurm", given)
    assert options == {key: value.format(ip=get_ip()) if isinstance(value, str) else value
                       for key, value in expected.items()}


def test_a_cluster_on_the_jobs_interface_listens_there_only(monkeypatch):
    psutil = pytest.importorskip("psutil")
    from corvantide_batch import dask as cb_dask

    # dask-jobqueue alone would put the dashboard on every interface (":8787"). Port 0: any free one.
    monkeypatch.setattr(cb_dask, "DASHBOARD_PORT", 0)
    with dask.config.set({"jobqueue.slurm.interface": "lo", "jobqueue.slurm.scheduler-options": {"port": 0}}):
        options = cb_dask.jobqueue_scheduler_options("slurm")
        with dask_jobqueue.SLURMCluster(cores=1, memory="1GiB", scheduler_options=options) as cluster:
            assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
            listening = {connection.laddr.ip for connection in psutil.Process().net_connections(kind="inet")
                         if connection.status == psutil.CONN_LISTEN}
    assert listening == {"127.0.0.1"}, listening
