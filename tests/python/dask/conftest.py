import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "slurm"))

from local_slurm import LocalSlurm  # noqa: E402
from support import RC_AC_NETLIST, write_netlist  # noqa: E402


@pytest.fixture(scope="session")
def slurm():
    """A one-node Slurm on this machine (installed when missing), stopped at the end of the session."""
    cluster = LocalSlurm()
    cluster.start()
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture
def rc_netlist(tmp_path):
    return write_netlist(tmp_path, RC_AC_NETLIST, "rc.cir")
