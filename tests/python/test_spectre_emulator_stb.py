"""The Spectre emulator's stability analysis: stb.stb margins against the theory of the loop."""

import math
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
EMULATOR = REPO / "tests" / "tools" / "spectre_emulator.py"

R_OHM = 1e3
C_F = 1e-9
POLE_HZ = 1.0 / (2.0 * math.pi * R_OHM * C_F)


def loop_netlist(gain: float, poles: int, probe: str = "out") -> str:
    """A loop gain of gain / (1 + j f / POLE_HZ) ** poles: RC sections behind unit buffers."""
    lines = ["// loop of %d poles" % poles, "simulator lang=spectre",
             "vin (in 0) vsource dc=0 mag=1", "e0 (a0 0 in 0) vcvs gain=%r" % gain]
    for k in range(poles):
        end = "out" if k == poles - 1 else "b%d" % k
        lines += ["r%d (a%d %s) resistor r=%r" % (k, k, end, R_OHM),
                  "c%d (%s 0) capacitor c=%r" % (k, end, C_F)]
        if k < poles - 1:
            lines.append("e%d (a%d 0 b%d 0) vcvs gain=1" % (k + 1, k + 1, k))
    lines.append("stb1 stb start=1k stop=100M dec=100 probe=%s" % probe)
    return "\n".join(lines) + "\n"


def run_emulator(tmp_path: pathlib.Path, netlist: str) -> tuple[str, pathlib.Path]:
    path = tmp_path / "loop.scs"
    path.write_text(netlist)
    out = tmp_path / "out"
    finished = subprocess.run([sys.executable, str(EMULATOR), str(path), "+interactive", "-64",
                               "-o", str(out)], input='(sclRun "all")\n(sclQuit)\n',
                              capture_output=True, text=True, timeout=60, check=False)
    assert finished.returncode == 0, finished.stderr
    return finished.stdout, out / "loop.raw" / "stb.stb"


def read_margins(path: pathlib.Path) -> dict[str, float]:
    text = path.read_text()
    assert text.startswith("HEADER\n") and text.endswith("END\n")
    values = text[text.index("\nVALUE\n"):]
    return {name: float(value) for name, value in
            re.findall(r'^"(\w+)" "(?:dB|Deg|Hz)" (\S+)$', values, re.MULTILINE)}


def ugf_hz(gain: float, poles: int) -> float:
    # |T| = 1: gain = (1 + x^2)^(poles / 2), x = f / POLE_HZ
    return POLE_HZ * math.sqrt(gain ** (2.0 / poles) - 1.0)


@pytest.mark.parametrize(
    ("gain", "poles", "expect_pm", "expect_gm"),
    [
        # three equal poles: -180 degrees at sqrt(3) POLE_HZ, where |T| = gain / 8
        (4.0, 3, True, True),
        # two poles never reach -180 degrees: no gain margin
        (100.0, 2, True, False),
        # a loop below 0 dB everywhere has no unity-gain frequency, but a phase crossover
        (0.5, 3, False, True),
    ],
)
def test_margins_follow_the_loop(tmp_path, gain, poles, expect_pm, expect_gm):
    stdout, path = run_emulator(tmp_path, loop_netlist(gain, poles))
    assert "wrote stb.stb" in stdout
    margins = read_margins(path)
    assert set(margins) == {"gainMargin", "gainMarginFreq", "phaseMargin", "phaseMarginFreq"}
    if expect_pm:
        ugf = ugf_hz(gain, poles)
        assert margins["phaseMarginFreq"] == pytest.approx(ugf, rel=2e-3)
        pm = 180.0 - poles * math.degrees(math.atan(ugf / POLE_HZ))
        assert margins["phaseMargin"] == pytest.approx(pm, abs=0.1)
    else:
        assert math.isnan(margins["phaseMargin"]) and math.isnan(margins["phaseMarginFreq"])
    if expect_gm:
        assert margins["gainMarginFreq"] == pytest.approx(POLE_HZ * math.sqrt(3.0), rel=2e-3)
        assert margins["gainMargin"] == pytest.approx(20.0 * math.log10(8.0 / gain), abs=0.01)
    else:
        assert math.isnan(margins["gainMargin"]) and math.isnan(margins["gainMarginFreq"])


def test_probe_must_name_a_node(tmp_path):
    stdout, path = run_emulator(tmp_path, loop_netlist(4.0, 3, probe="nowhere"))
    assert "stb analysis stb1 needs probe=<node of the netlist>" in stdout
    assert not path.exists()
