"""Inputs from the outside world that must not break a batch: simulator text
that is not UTF-8, and includes that are not regular files, on the real
ngspice and the Spectre emulator."""

import os
import pathlib
import threading
import time

import pytest

import corvantide as cv
import corvantide_batch as cb
from corvantide_batch import resume
from corvantide_batch.resume import NetlistFileError
from support import needs_native_batch

pytestmark = needs_native_batch

# An RC low-pass whose title is Latin-1 ("Réseau RC"): ngspice echoes the title into its plots.
LATIN1_TITLE = ("R\u00e9seau RC\n.param r=1k c=1n\nv1 in 0 dc 0 ac 1\nr1 in out {r}\nc1 out 0 {c}\n"
                ".ac dec 10 10 100meg\n.meas ac f3db when vdb(out)=-3.0103\n.end\n").encode("latin-1")
# A line of byte garbage, which ngspice refuses and quotes in its error.
GARBAGE_LINE = b"garbage\n.param r=1k\nv1 in 0 dc 1\nr1 in 0 {r}\nq\xff\xfe1 in 0 bad\n.op\n.end\n"


def _run_twice(netlist, work_dir, cases, simulator="ngspice"):
    """Runs the cases, then again from the same store (the rerun reads them back)."""
    results = []
    for _ in range(2):
        with cb.Batch(netlist, simulator=simulator, work_dir=work_dir, keep_files="failed",
                      progress=False) as batch:
            results.append(batch.run(cases))
    return results


@pytest.mark.parametrize(("name", "content", "simulator", "case", "status", "in_text", "in_log_file"), [
    pytest.param("latin1.cir", LATIN1_TITLE, "ngspice", {"r": 1e3}, "success", "r\\xe9seau rc", None,
                 id="ngspice title in Latin-1"),
    pytest.param("garbage.cir", GARBAGE_LINE, "ngspice", {"r": 1e3}, "simulation_failed", "\\xff\\xfe1 in 0 bad",
                 b"\xff\xfe1 in 0 bad", id="ngspice echoes byte garbage"),
    pytest.param("rc_lowpass.scs", None, "spectre", {"__latin1": 1.0}, "simulation_failed", "R\\xe9seau RC",
                 "R\u00e9seau RC".encode("latin-1"), id="Spectre prints Latin-1"),
])
def test_simulator_text_that_is_not_utf8_is_decoded_and_its_bytes_kept(
        tmp_path, spectre_emulator, name, content, simulator, case, status, in_text, in_log_file):
    netlist = tmp_path / name
    if content is None:  # the emulator's fault switch, declared as a parameter of its RC netlist
        content = spectre_emulator.read_bytes().replace(b"parameters r=1k", b"parameters __latin1=0 r=1k")
    netlist.write_bytes(content)
    first, again = _run_twice(netlist, tmp_path / "work", [case], simulator)
    result = first[0]
    assert result.status_text == status, result.message
    if status == "success":
        assert result.scalars["f3db"] == pytest.approx(1 / (2 * 3.141592653589793 * 1e3 * 1e-9), rel=0.01)
        assert in_text in [plot.title for plot in result.plots]
        assert again[0].from_store and again[0].ok  # the rerun resumes instead of failing on the text
    else:
        assert in_text in result.message
        assert again[0].status_text == status
        # The log file in the kept folder holds the simulator's own bytes.
        assert result.work_dir, "keep_files='failed' keeps the folder"
        assert in_log_file in pathlib.Path(result.work_dir, "case.log").read_bytes()


def test_the_module_decodes_spectre_text_that_is_not_utf8(spectre_emulator, tmp_path):
    with cv.Simulation(str(spectre_emulator), simulator="spectre", work_dir_base=str(tmp_path / "sim"),
                       timeout_seconds=30) as simulation:
        simulation.add_parameter("__latin1", 0.0)
        (result,) = simulation.run([{"__latin1": 1.0}])
    assert not result.ok()
    assert "R\\xe9seau RC" in result.message + result.detail


def _fifo(path):
    os.mkfifo(path)


def _sparse_file(path):
    pathlib.Path(path).touch()
    os.truncate(path, 2 * 1024 * 1024 + 1)


def _includes_pipe(path):
    pathlib.Path(path).write_text(".include pipe.inc\n")


@pytest.mark.parametrize(("files", "include_line", "expected"), [
    pytest.param({"pipe.inc": _fifo}, ".include pipe.inc", "{netlist} line 2 (.include pipe.inc): "
                 "{dir}/pipe.inc is a FIFO, not a regular file", id="FIFO"),
    pytest.param({"zero.inc": lambda path: os.symlink("/dev/zero", path)}, ".inc 'zero.inc'",
                 "{netlist} line 2 (.inc 'zero.inc'): /dev/zero is a character device, not a regular file",
                 id="/dev/zero behind a link"),
    pytest.param({"models": os.mkdir}, ".lib models typical", "{netlist} line 2 (.lib models typical): "
                 "{dir}/models is a folder, not a regular file", id="folder"),
    pytest.param({"big.lib": _sparse_file},
                 ".include big.lib", "{netlist} line 2 (.include big.lib): {dir}/big.lib is larger than 1 MiB, "
                 "the limit for a netlist and the files it includes", id="larger than the limit"),
    pytest.param({"pipe.inc": _fifo, "models.lib": _includes_pipe},
                 ".include models.lib", "{dir}/models.lib line 1 (.include pipe.inc): "
                 "{dir}/pipe.inc is a FIFO, not a regular file", id="FIFO included by an include"),
])
def test_includes_that_are_not_regular_files_fail_at_once_naming_the_line(
        tmp_path, monkeypatch, files, include_line, expected):
    monkeypatch.setattr(resume, "INCLUDE_LIMIT_BYTES", 1024 * 1024)
    for name, make in files.items():
        make(str(tmp_path / name))
    netlist = tmp_path / "rc.cir"
    netlist.write_text(f"rc\n{include_line}\n.param r=1k\nv1 in 0 dc 1\nr1 in 0 {{r}}\n.op\n.end\n")
    # Should a FIFO ever be opened for reading blocking, this writer releases it after 20 s,
    # so the test fails on its time instead of hanging the suite.
    fifo = tmp_path / "pipe.inc"
    release = threading.Timer(20.0, lambda: os.close(os.open(fifo, os.O_RDWR)) if fifo.exists() else None)
    release.daemon = True
    release.start()
    began = time.monotonic()
    try:
        # Refused where the netlist is read, before any worker could start.
        with pytest.raises(NetlistFileError) as raised:
            cb.Batch(netlist, work_dir=tmp_path / "work", progress=False)
    finally:
        release.cancel()
    assert time.monotonic() - began < 5.0
    assert str(raised.value) == expected.format(netlist=netlist, dir=tmp_path)


@pytest.mark.parametrize("name", [
    b"v(r\xe9seau)",             # Latin-1
    b"v(\xc2\xb5) v(\xe2\x82\xac) v(\xf0\x9f\x94\x8c)",  # valid two-, three- and four-byte forms stay as they are
    b"v(\xc0\xaf)",              # overlong '/'
    b"v(\xed\xa0\x80)",          # a surrogate
    b"v(\xf4\x90\x80\x80)",      # above U+10FFFF
    b"v(\xe2\x82",               # cut inside a sequence, at the end of the name
    b"\xff\xfe\x80",
])
def test_names_that_are_not_utf8_read_as_pythons_backslashreplace_decoding(tmp_path, name):
    raw = tmp_path / "names.raw"
    raw.write_bytes(b"Title: t\nPlotname: Operating Point\nFlags: real\nNo. Variables: 1\nNo. Points: 1\n"
                    b"Variables:\n\t0\t" + name + b"\tvoltage\nValues:\n0\t1.5\n")
    (plot,) = cb.read_rawfile(raw)
    assert list(plot.vectors) == [name.decode("utf-8", "backslashreplace")]
    assert plot.vectors[name.decode("utf-8", "backslashreplace")][0] == 1.5


def test_a_netlist_larger_than_the_limit_is_refused_before_the_runner_reads_it(tmp_path, monkeypatch):
    monkeypatch.setattr(resume, "INCLUDE_LIMIT_BYTES", 1024 * 1024)
    netlist = tmp_path / "huge.cir"
    netlist.write_text("huge\n" + "* padding\n" * 120_000 + ".end\n")
    with pytest.raises(NetlistFileError) as raised:
        cb.Batch(netlist, work_dir=tmp_path / "work", progress=False)
    assert str(raised.value) == f"{netlist} is larger than 1 MiB, the limit for a netlist and the files it includes"
