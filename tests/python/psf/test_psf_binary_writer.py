"""The test writer of binary PSF: what it writes reads back exactly, and its
value sections are byte for byte those Spectre wrote for the same data."""

import sys

import numpy as np
import pytest

import corvantide_batch as cb
from psf_helpers import REPO

sys.path.insert(0, str(REPO / "tests" / "tools"))
import psf_binary_writer as writer  # noqa: E402


def test_windowed_blocks_are_spectres_for_the_same_transient(pairs):
    path = pairs / "binary" / "mytran.tran.tran"
    tran = cb.read_psf(path)
    columns = [tran.vectors[name] for name in ("time", "in", "out")]
    window = writer.block_window(3, tran.header["PSF buffer size"])
    blocks = writer.windowed_blocks(columns, window)
    first = tran.header["PSF window size"]
    assert blocks == path.read_bytes()[first:first + len(blocks)]


def test_tagged_rows_are_spectres_for_the_same_ac(pairs):
    path = pairs / "binary" / "myac.ac"
    data = path.read_bytes()
    ac = cb.read_psf(path)
    freq_tag = bytes.fromhex("000000100000011a")  # DECLARATION and freq's id, 0x11a
    first = data.index(freq_tag, data.index(freq_tag) + 1)  # past freq's declaration: the first row
    rows = writer.tagged_rows([0x11a, 0x11b, 0x11c], [ac.vectors["freq"], ac.vectors["in"], ac.vectors["out"]])
    assert rows == data[first:first + len(rows)]


@pytest.mark.parametrize("windowed, points", [(False, 0), (False, 1), (False, 1000), (True, 1), (True, 511),
                                              (True, 5000)])
def test_what_it_writes_reads_back_exactly(tmp_path, windowed, points):
    rng = np.random.default_rng(points)
    time = np.cumsum(rng.random(points))
    traces = [("a", "V", rng.standard_normal(points)), ("b", "I", rng.standard_normal(points))]
    if not windowed:
        traces.append(("c", "VC", rng.standard_normal(points) + 1j * rng.standard_normal(points)))
    path = tmp_path / "file.psf"
    writer.write_psf_binary(path, {"analysis type": "tran", "temp": 27.0}, sweep=("time", time), traces=traces,
                            windowed=windowed, group="group" if windowed else None)
    back = cb.read_psf(path)
    assert not back.truncated and back.sweep == "time"
    assert back.header["PSF sweep points"] == points and back.header["temp"] == 27.0
    np.testing.assert_array_equal(back.vectors["time"], time)
    for name, type_name, values in traces:
        assert back.types[name] == type_name
        np.testing.assert_array_equal(back.vectors[name], values)


def test_entries_read_back(tmp_path):
    path = tmp_path / "stb.stb"
    writer.write_psf_binary(path, {"analysis type": "stb"}, entries=[
        ("phaseMargin", "Deg", 61.5), ("gainMargin", "dB", float("nan")), ("z", "VC", 1 - 2j),
        ("stb_state", "stbstate", "stable")])
    back = cb.read_psf(path)
    assert back.values["phaseMargin"] == 61.5 and np.isnan(back.values["gainMargin"])
    assert back.values["z"] == 1 - 2j and back.values["stb_state"] == "stable"
