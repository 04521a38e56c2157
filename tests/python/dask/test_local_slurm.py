import socket

import pytest

pytestmark = pytest.mark.slurm


def test_a_job_runs_to_completion_on_the_local_node(slurm):
    submitted = slurm.run("sbatch", "--parsable", f"--output={slurm.root}/hostname-%j.out", "--wrap=hostname")
    assert submitted.returncode == 0, submitted.stderr
    job_id = submitted.stdout.strip().split(";")[0]
    assert slurm.wait_job_finished(job_id) == "COMPLETED"
    assert (slurm.root / f"hostname-{job_id}.out").read_text().strip() == socket.gethostname()


def test_daemons_listen_on_loopback_only(slurm):
    addresses = slurm.listening_addresses()
    assert addresses, "ss shows no listening socket of the started daemons"
    assert all(address.startswith("127.0.0.1:") for address in addresses), addresses
