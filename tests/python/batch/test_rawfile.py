"""corvantide_batch.read_rawfile on files the real ngspice writes."""

import gc
import math
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import corvantide_batch as cb

NGSPICE = os.environ.get("CORVANTIDE_NGSPICE") or shutil.which("ngspice") or "/usr/bin/ngspice"

# R = 1 kOhm and C = 1/(2 pi 1e6) F put the corner at 1 kHz, a point of the sweep.
RC_NETLIST = """rc low-pass
v1 in 0 dc 1 ac 1 pulse(0 1 0 1p 1p 1 2)
r1 in out 1k
c1 out 0 159.15494309189535n
.ac dec 10 10 100k
.op
.tran 1u 1m 0 1u
.end
"""
RC_SECONDS = 1e3 * 159.15494309189535e-9


def ngspice_rawfile(tmp_path: pathlib.Path, ascii: bool = False) -> pathlib.Path:
    netlist = tmp_path / "rc.cir"
    netlist.write_text(RC_NETLIST)
    raw = tmp_path / ("rc_ascii.raw" if ascii else "rc.raw")
    env = {k: v for k, v in os.environ.items() if k != "SPICE_ASCIIRAWFILE"}
    if ascii:
        env["SPICE_ASCIIRAWFILE"] = "1"
    subprocess.run([NGSPICE, "-b", "-r", str(raw), str(netlist)], check=True, capture_output=True, env=env,
                   timeout=60)
    return raw


@pytest.fixture
def rc_plots(tmp_path):
    return cb.read_rawfile(ngspice_rawfile(tmp_path))


def test_plots_in_file_order_with_their_dtypes(rc_plots):
    assert [p.name for p in rc_plots] == ["AC Analysis", "Operating Point", "Transient Analysis"]
    ac, op, tran = rc_plots
    assert (ac.complex, op.complex, tran.complex) == (True, False, False)
    assert not any(p.truncated for p in rc_plots)
    assert (ac.scale, tran.scale) == ("frequency", "time")
    assert ac.vectors["frequency"].dtype == np.float64
    assert ac.vectors["v(out)"].dtype == np.complex128
    assert ac.vectors["i(v1)"].dtype == np.complex128
    assert tran.vectors["v(out)"].dtype == np.float64
    assert ac.types["frequency"] == "frequency" and ac.types["v(out)"] == "voltage"
    for plot in rc_plots:
        lengths = {len(v) for v in plot.vectors.values()}
        assert len(lengths) == 1


def test_numbers_follow_the_circuit(rc_plots):
    ac, op, tran = rc_plots
    f = ac.vectors["frequency"]
    h = ac.vectors["v(out)"]
    np.testing.assert_allclose(h, 1.0 / (1.0 + 2j * np.pi * f * RC_SECONDS), rtol=1e-9)
    corner = np.argmin(np.abs(f - 1e3))
    assert f[corner] == pytest.approx(1e3, rel=1e-12)
    assert 20 * np.log10(abs(h[corner])) == pytest.approx(-3.0103, abs=1e-4)
    assert op.vectors["v(out)"][0] == pytest.approx(1.0, abs=1e-12)
    t = tran.vectors["time"]
    v = tran.vectors["v(out)"]
    assert np.interp(RC_SECONDS, t, v) == pytest.approx(1.0 - 1.0 / math.e, abs=1e-4)


# A VDMOS held off with its body diode forward biased: ngspice names the diode's
# inner node "m1#body diode", a vector name with a blank in it. The node sits
# between the source and the diode's series resistance RB.
VDMOS_NETLIST = """vdmos body diode
m1 d g 0 vd1
.model vd1 vdmos(vto=2 kp=1 is=1e-14 n=1 rb=10)
vd d 0 -0.7
vg g 0 0
.op
.end
"""


@pytest.mark.parametrize("ascii", [False, True], ids=["binary", "ascii"])
def test_vector_names_with_blanks_as_ngspice_writes_them(tmp_path, ascii):
    netlist = tmp_path / "vdmos.cir"
    netlist.write_text(VDMOS_NETLIST)
    raw = tmp_path / "vdmos.raw"
    env = {k: v for k, v in os.environ.items() if k != "SPICE_ASCIIRAWFILE"}
    if ascii:
        env["SPICE_ASCIIRAWFILE"] = "1"
    subprocess.run([NGSPICE, "-b", "-r", str(raw), str(netlist)], check=True, capture_output=True, env=env,
                   timeout=60)
    (op,) = cb.read_rawfile(raw)
    assert list(op.vectors) == ["v(d)", "v(g)", "i(vg)", "i(vd)", "v(m1#body diode)"]
    assert op.types["v(m1#body diode)"] == "voltage"
    body, drain = op.vectors["v(m1#body diode)"][0], op.vectors["v(d)"][0]
    current = op.vectors["i(vd)"][0]  # into the drain source's + terminal: the diode's forward current
    assert drain == pytest.approx(-0.7, abs=1e-12)
    assert body == pytest.approx(-10.0 * current, rel=1e-6)  # Ohm's law across RB
    thermal_voltage = 1.380649e-23 * 300.15 / 1.602176634e-19
    assert current == pytest.approx(1e-14 * math.expm1((body - drain) / thermal_voltage), rel=1e-3)


def test_binary_and_ascii_agree(tmp_path, rc_plots):
    # The ASCII form prints 16 significant digits: within 5e-16 of each value.
    ascii = cb.read_rawfile(str(ngspice_rawfile(tmp_path, ascii=True)))
    assert [p.name for p in ascii] == [p.name for p in rc_plots]
    for a, b in zip(ascii, rc_plots):
        assert list(a.vectors) == list(b.vectors)
        for name in b.vectors:
            assert a.vectors[name].dtype == b.vectors[name].dtype
            np.testing.assert_allclose(a.vectors[name], b.vectors[name], rtol=1e-15, atol=0)


def binary_rows(data: bytes) -> list[tuple[bool, np.ndarray]]:
    """Each binary plot of data as (complex, its complete rows as a (points, variables) array), read with numpy."""
    plots, position = [], 0
    while (start := data.find(b"Binary:\n", position)) >= 0:
        header = data[position:start].decode()
        fields = dict(line.split(":", 1) for line in header.splitlines() if ":" in line and line[0] != "\t")
        complex_plot = "complex" in fields["Flags"]
        variables, declared = int(fields["No. Variables"]), int(fields["No. Points"])
        row_bytes = variables * (16 if complex_plot else 8)
        start += len(b"Binary:\n")
        points = (len(data) - start) // row_bytes
        if declared:
            points = min(points, declared)
        rows = np.frombuffer(data, np.complex128 if complex_plot else np.float64, points * variables, start)
        plots.append((complex_plot, rows.reshape(points, variables)))
        position = start + points * row_bytes
    return plots


@pytest.mark.parametrize("cut", [None, "ac", "tran"])
def test_binary_plots_are_views_into_the_files_rows(tmp_path, cut):
    # Value for value what numpy.fromfile and a reshape give, the scale of a
    # complex plot its real parts; a cut file keeps its complete rows.
    data = ngspice_rawfile(tmp_path).read_bytes()
    if cut is not None:
        plotname = {"ac": b"Plotname: AC Analysis", "tran": b"Plotname: Transient Analysis"}[cut]
        header = data.index(plotname)
        start = data.index(b"Binary:\n", header) + len(b"Binary:\n")
        variables = int(data[data.index(b"No. Variables:", header):].split(b"\n", 1)[0].split(b":")[1])
        data = data[:start + 10 * variables * (16 if cut == "ac" else 8) + 5]
    path = tmp_path / "cut.raw"
    path.write_bytes(data)
    plots = cb.read_rawfile(str(path))
    expected = binary_rows(data)
    assert len(plots) == len(expected) == {None: 3, "ac": 1, "tran": 3}[cut]
    assert [p.truncated for p in plots] == [cut is not None and i == len(plots) - 1 for i in range(len(plots))]
    for plot, (complex_plot, rows) in zip(plots, expected):
        assert plot.complex == complex_plot
        row_bytes = rows.shape[1] * rows.itemsize
        for column, (name, values) in enumerate(plot.vectors.items()):
            want = rows[:, column].real if complex_plot and column == 0 else rows[:, column]
            assert values.dtype == want.dtype
            assert values.strides == (row_bytes,)
            assert values.flags.c_contiguous == (len(values) <= 1 or row_bytes == values.itemsize)
            np.testing.assert_array_equal(values, want, strict=True)
            compact = np.ascontiguousarray(values)
            assert compact.flags.c_contiguous
            np.testing.assert_array_equal(compact, want)
    if cut is not None:
        assert all(len(v) == 10 for v in plots[-1].vectors.values())


def test_killed_run_reads_as_truncated(tmp_path):
    # What a killed run leaves: the count still 0, the last row cut.
    data = ngspice_rawfile(tmp_path).read_bytes()
    tran = data.rindex(b"Plotname: Transient Analysis")
    start = data.index(b"Binary:\n", tran) + len(b"Binary:\n")
    points = data.index(b"No. Points: ", tran)
    end = data.index(b"\n", points)
    cut = data[:points] + b"No. Points: 0".ljust(end - points) + data[end:start + 100 * 32 + 7]
    path = tmp_path / "killed.raw"
    path.write_bytes(cut)
    plots = cb.read_rawfile(str(path))
    assert [p.truncated for p in plots] == [False, False, True]
    assert all(len(v) == 100 for v in plots[2].vectors.values())


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "expected a rawfile header"),
        (b"hello\n", "expected a header line '<key>: <value>': {path}: line 1"),
        (b"Title: x\nPlotname: p\nFlags: sideways\n", "expected 'Flags: real' or 'Flags: complex'"),
        (b"Title: x\nPlotname: p\nFlags: real\nNo. Variables: 1\nNo. Points: 1\nVariables:\n\t0\ttime\ttime\n"
         b"Values:\n0\tnope\n", "expected a number: {path}: line 9"),
    ],
)
def test_malformed_files_raise_value_error(tmp_path, content, message):
    path = tmp_path / "bad.raw"
    path.write_bytes(content)
    with pytest.raises(ValueError) as raised:
        cb.read_rawfile(str(path))
    assert message.format(path=path) in str(raised.value)


def test_missing_file_raises_value_error(tmp_path):
    with pytest.raises(ValueError, match="rawfile cannot be opened \\(No such file or directory\\)"):
        cb.read_rawfile(str(tmp_path / "missing.raw"))


def test_arrays_keep_their_plots_memory_alive(tmp_path):
    # Every array of a plot is a view into one block shared by them all: the
    # last one left keeps it, whatever was dropped before.
    path = ngspice_rawfile(tmp_path)
    expected = cb.read_rawfile(path)[2].vectors["v(out)"].copy()
    expected_h = cb.read_rawfile(path)[0].vectors["v(out)"].copy()
    plots = cb.read_rawfile(path)
    tran = plots[2].vectors["v(out)"]
    h = plots[0].vectors["v(out)"]
    ac_variables = len(plots[0].vectors)
    time = plots[2].vectors["time"]
    assert time.base is tran.base
    del plots
    gc.collect()
    del time
    gc.collect()
    # Fresh allocations of the same size would reuse the memory if it had been freed.
    scratch = [np.full(expected.size, -1.0) for _ in range(8)]
    np.testing.assert_array_equal(tran, expected)
    del tran, scratch
    gc.collect()
    np.testing.assert_array_equal(h, expected_h)
    assert h.dtype == np.complex128 and h.strides == (ac_variables * 16,)
