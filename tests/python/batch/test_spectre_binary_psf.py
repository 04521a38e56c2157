"""Spectre batches read whatever the run wrote: the emulator writes binary PSF
as a default Spectre run does, a mix of binary and ASCII, or replays real
Spectre results; psfxl is refused in one line."""

import math
import os
import pathlib
import shutil

import numpy as np
import pytest

import corvantide_batch as cb
from batch_helpers import corner_hz

TESTDATA = pathlib.Path(os.environ.get("CORVANTIDE_TESTDATA")
                        or pathlib.Path(__file__).resolve().parents[3].parent / "shared" / "testdata")
PAIRS = TESTDATA / "psf-binary-pairs"


def run(netlist, tmp_path, name, cases, **options):
    with cb.Batch(netlist, simulator="spectre", work_dir=tmp_path / name, progress=False, **options) as batch:
        return batch.run(cases)


def default_format(netlist):
    """The netlist without its rawfmt option: Spectre then writes binary PSF."""
    text = netlist.read_text().replace("simulatorOptions options rawfmt=psfascii\n", "")
    netlist.write_text(text)
    return netlist


@pytest.mark.parametrize("mode", ["rawfmt", "binary", "mixed"])
def test_binary_results_give_the_cases_their_ascii_twins_give(spectre_emulator, tmp_path, monkeypatch, mode):
    cases = cb.grid(r=[1e3, 2e3], c=[1e-9])
    ascii = run(spectre_emulator, tmp_path, "ascii", cases)
    monkeypatch.setenv("CORVANTIDE_EMULATOR_PSF", mode)
    netlist = default_format(spectre_emulator) if mode == "rawfmt" else spectre_emulator
    binary = run(netlist, tmp_path, "binary", cases)
    assert ascii.ok and binary.ok, [r.message for r in [*ascii, *binary]]
    for case, a, b in zip(cases, ascii, binary):
        assert [p.name for p in b.plots] == [p.name for p in a.plots]
        assert list(b.vectors) == list(a.vectors) and list(b.scalars) == list(a.scalars)
        for key, vector in a.vectors.items():
            assert b.vectors[key].dtype == vector.dtype, key
            np.testing.assert_allclose(b.vectors[key], vector, rtol=1e-15, atol=0, err_msg=key)
        assert b.scalars == pytest.approx(a.scalars, rel=1e-15)
        ac = next(plot for plot in b.plots if plot.name == "ac.ac")
        assert corner_hz(ac.vectors[ac.scale], ac.vectors["out"]) == pytest.approx(
            1 / (2 * math.pi * case["r"] * case["c"]), rel=5e-3)


def test_stability_margins_from_binary_files_are_scalars(spectre_emulator, tmp_path, monkeypatch):
    from test_batch import stb_loop_netlist

    pole_hz = stb_loop_netlist(tmp_path / "loop.scs")
    monkeypatch.setenv("CORVANTIDE_EMULATOR_PSF", "binary")
    (result,) = run(tmp_path / "loop.scs", tmp_path, "stb", [{"gain": 4.0}])
    assert result.ok, result.message
    margin = next(value for key, value in result.scalars.items() if key.endswith("gainMarginFreq"))
    assert margin == pytest.approx(pole_hz * math.sqrt(3), rel=2e-3)


@pytest.fixture
def replay(monkeypatch, tmp_path):
    if not PAIRS.is_dir():
        pytest.skip(f"no PSF pairs at {PAIRS}")
    folder = tmp_path / "replay"
    folder.mkdir()
    monkeypatch.setenv("CORVANTIDE_EMULATOR_REPLAY", str(folder))
    return folder


def test_a_replayed_spectre_run_reads_as_its_files(spectre_emulator, tmp_path, replay):
    for name in ("myac.ac", "myop.dc", "mytran.tran.tran", "logFile"):
        shutil.copy(PAIRS / "binary" / name, replay / name)
    shutil.copy(PAIRS / "ascii" / "mydc.dc", replay / "mydc.dc")  # a run may mix the two
    (result,) = run(spectre_emulator, tmp_path, "replay", [{"r": 1e3}])
    assert result.ok, result.message
    plots = {plot.name: plot for plot in result.plots}
    assert {"myac.ac", "myop.dc", "mytran.tran.tran", "mydc.dc"} <= set(plots)
    for name in ("myac.ac", "mytran.tran.tran", "mydc.dc"):
        expected = cb.read_psf(replay / name)
        assert plots[name].scale == expected.sweep
        for key, vector in expected.vectors.items():
            np.testing.assert_array_equal(plots[name].vectors[key], vector)
    (out,) = [value for key, value in result.scalars.items() if key.split(".")[-1] == "out" and "myop" in key]
    assert out == 1.0


@pytest.mark.parametrize("cut, outcome", [(70_000, "truncated"), (3_000, "byte offset")])
def test_a_damaged_binary_result_is_a_flag_or_a_one_line_failure(spectre_emulator, tmp_path, replay, cut, outcome):
    data = (PAIRS / "binary" / "mytran.tran.tran").read_bytes()[:cut]
    (replay / "mytran.tran.tran").write_bytes(data)
    (result,) = run(spectre_emulator, tmp_path, "damaged", [{"r": 1e3}])
    if outcome == "truncated":
        assert result.ok, result.message
        (plot,) = [p for p in result.plots if p.name == "mytran.tran.tran"]
        assert plot.truncated and 0 < len(plot.vectors["time"]) < 6002
    else:
        assert not result.ok
        assert outcome in result.message and "mytran.tran.tran" in result.message
        assert "\n" not in result.message


def test_psfxl_results_are_refused_naming_psfbin(spectre_emulator, tmp_path, monkeypatch):
    netlist = spectre_emulator
    netlist.write_text(netlist.read_text().replace("rawfmt=psfascii", "rawfmt=psfxl"))
    monkeypatch.setenv("CORVANTIDE_EMULATOR_PSF", "rawfmt")
    (result,) = run(netlist, tmp_path, "psfxl", [{"r": 1e3}])
    assert not result.ok
    assert "is psfxl, whose layout is not public" in result.message and "-format psfbin" in result.message
    assert "\n" not in result.message
