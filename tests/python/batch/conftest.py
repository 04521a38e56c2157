import pathlib
import shutil

import pytest

from support import RC_MEAS_NETLIST, write_netlist

REPO = pathlib.Path(__file__).resolve().parents[3]
EMULATOR = REPO / "tests" / "tools" / "spectre_emulator.py"
SPECTRE_RC = REPO / "tests" / "fixtures" / "spectre" / "rc_lowpass.scs"


@pytest.fixture
def rc_netlist(tmp_path):
    return write_netlist(tmp_path, RC_MEAS_NETLIST, "rc.cir")


@pytest.fixture
def spectre_emulator(monkeypatch, tmp_path):
    monkeypatch.setenv("CORVANTIDE_SPECTRE", str(EMULATOR))
    for name in ("CORVANTIDE_EMULATOR_FAULT", "CORVANTIDE_EMULATOR_TRIVIAL"):
        monkeypatch.delenv(name, raising=False)
    netlist = tmp_path / "rc_lowpass.scs"
    shutil.copy(SPECTRE_RC, netlist)
    return netlist

