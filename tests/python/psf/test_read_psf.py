"""read_psf on real Spectre results: each binary file against its ASCII twin,
against the physics of the RC low-pass they simulate, and on damaged copies."""

import cmath
import math
import shutil

import numpy as np
import pytest

import corvantide_batch as cb
from psf_helpers import pairs_dir

NAMES = sorted(p.name for p in (pairs_dir() / "binary").iterdir() if p.name != "logFile") \
    if pairs_dir().is_dir() else []

# The Monte Carlo transients of the two encodings come from two runs with other
# random samples (the binary run's output diverges): only their structure agrees.
ANOTHER_RUN = {n for n in NAMES if n.startswith("mymonte-") and n.endswith(".tran.tran")}


def same_value(binary, ascii):
    """Equal to the 16 digits the ASCII twin prints; NaN equals NaN."""
    if isinstance(binary, dict):
        return isinstance(ascii, dict) and list(binary) == list(ascii) and all(
            same_value(binary[k], ascii[k]) for k in binary)
    if isinstance(binary, list):
        return isinstance(ascii, list) and len(binary) == len(ascii) and all(map(same_value, binary, ascii))
    if isinstance(binary, (float, complex)):
        if type(binary) is not type(ascii):
            return False
        if isinstance(binary, float) and math.isnan(binary):
            return math.isnan(ascii)
        return cmath.isclose(binary, ascii, rel_tol=1e-15, abs_tol=0.0)
    return type(binary) is type(ascii) and binary == ascii


@pytest.mark.parametrize("name", NAMES)
def test_binary_file_gives_what_its_ascii_twin_gives(pairs, name):
    binary = cb.read_psf(pairs / "binary" / name)
    ascii = cb.read_psf(pairs / "ascii" / name)
    assert not binary.truncated and not ascii.truncated
    assert binary.sweep == ascii.sweep
    assert list(binary.vectors) == list(ascii.vectors)
    assert binary.types == ascii.types
    assert list(binary.values) == list(ascii.values)
    assert same_value(binary.properties, ascii.properties)
    for key, vector in binary.vectors.items():
        assert vector.dtype == ascii.vectors[key].dtype, key
    if "PSF sweep points" in binary.header:
        assert all(len(v) == binary.header["PSF sweep points"] for v in binary.vectors.values())
    if name in ANOTHER_RUN:
        return
    for key, vector in binary.vectors.items():
        np.testing.assert_allclose(vector, ascii.vectors[key], rtol=1e-15, atol=0, equal_nan=True, err_msg=key)
    assert same_value(binary.values, ascii.values)
    shared = {k for k in ascii.header if k not in ("PSFversion", "date")}
    assert same_value({k: binary.header[k] for k in sorted(shared)}, {k: ascii.header[k] for k in sorted(shared)})


def test_ac_gain_is_the_rc_low_pass_of_the_info_file(pairs):
    """|H| = 1 / sqrt(1 + (f / fc)^2), -3.01 dB at fc = 1 / (2 pi R C), with R and C from the same run."""
    info = cb.read_psf(pairs / "binary" / "myinfo_all.info")
    r_ohm, c_farad = info.values["R1"]["r"], info.values["C1"]["c"]
    assert info.types["C1"] == "capacitor~instparams" and info.properties["C1"] == {"model": "capacitor"}
    ac = cb.read_psf(pairs / "binary" / "myac.ac")
    frequency_hz = ac.vectors["freq"]
    gain_db = 20 * np.log10(np.abs(ac.vectors["out"] / ac.vectors["in"]))
    corner_hz = 1 / (2 * math.pi * r_ohm * c_farad)
    expected_db = -10 * np.log10(1 + (frequency_hz / corner_hz) ** 2)
    np.testing.assert_allclose(gain_db, expected_db, atol=1e-6)


def test_unswept_values_are_floats_ints_strings_and_structs(pairs):
    op = cb.read_psf(pairs / "binary" / "myop.dc")
    assert op.sweep is None and op.vectors == {}
    assert op.values == {"in": 1.0, "out": 1.0}
    assert op.header["analysis type"] == "dc" and op.header["PSF style"] == 7
    info = cb.read_psf(pairs / "binary" / "myinfo_all.info")
    capacitor = info.values["C1"]
    assert capacitor["c"] == 1e-6 and capacitor["symmetric"] == 0 and math.isnan(capacitor["w"])
    empty = cb.read_psf(pairs / "binary" / "myinfo_Models.info")
    assert empty.vectors == {} and empty.values == {} and empty.header["analysis type"] == "info"


def cut_copy(pairs, tmp_path, name, size):
    data = (pairs / "binary" / name).read_bytes()
    path = tmp_path / name
    path.write_bytes(data[:size])
    return path


@pytest.mark.parametrize("name, size", [("mytran.tran.tran", 70_000), ("myac.ac", 3_500), ("myinfo_all.info", 27_000)])
def test_a_cut_file_gives_its_complete_points_and_says_so(pairs, tmp_path, name, size):
    whole = cb.read_psf(pairs / "binary" / name)
    cut = cb.read_psf(cut_copy(pairs, tmp_path, name, size))
    assert cut.truncated
    for key, vector in cut.vectors.items():
        assert 0 < len(vector) < len(whole.vectors[key])
        np.testing.assert_array_equal(vector, whole.vectors[key][:len(vector)])
    assert list(cut.values) == list(whole.values)[:len(cut.values)]


@pytest.mark.parametrize("content, error, words", [
    (None, FileNotFoundError, "No such file"),
    (b"", ValueError, "neither binary PSF nor PSF ASCII"),
    (b"\x00\x00\x02\x00\x00\x00\x00\x15\x00", ValueError, "byte offset"),
    (b"HEADER\n\"x\" 1\nVALUE\n\"v\" \"V\" 1\n", ValueError, "line 4: expected a declared type"),
])
def test_files_that_do_not_read_raise_one_line(tmp_path, content, error, words):
    path = tmp_path / "bad.dc"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error) as raised:
        cb.read_psf(path)
    assert words in str(raised.value) and "\n" not in str(raised.value)


def test_psfxl_is_refused_naming_psfbin(pairs, tmp_path):
    stub = tmp_path / "tran.tran"
    shutil.copy(pairs / "binary" / "myop.dc", stub)
    (tmp_path / "tran.tran.psfxl").write_bytes(b"\x00" * 64)
    for path in (stub, tmp_path / "tran.tran.psfxl"):
        with pytest.raises(ValueError, match="is psfxl, .*-format psfbin"):
            cb.read_psf(path)
