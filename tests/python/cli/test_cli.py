"""The corvantide command end to end: each test runs the installed console
script in a subprocess on the real ngspice."""

import math
import pathlib
import signal
import subprocess
import sys
import time

import pandas
import pytest

import corvantide_batch as cb
from corvantide_batch.cli_parameters import parse_number
from support import RC_MEAS_NETLIST, needs_native_batch, write_netlist

COMMAND = pathlib.Path(sys.executable).with_name("corvantide")

# A transient that takes many seconds: for the time limit and for Ctrl-C.
SLOW_NETLIST = """slow transient
.param r=1k
v1 in 0 sin(0 1 1meg)
r1 in out {r}
c1 out 0 1n
.tran 1p 10m
.end
"""


# temp is a case key of its own (the circuit's temperature): a netlist may declare a parameter
# of that name, but then no case may set the key.
RESERVED_NETLIST = """netlist with a parameter named as a case key
.param r=1k temp=50
v1 a 0 1
r1 a 0 {r}
.op
.end
"""

# A parameter declared twice: the later declaration would decide its value, whatever a case sets.
TWICE_NETLIST = """netlist that declares r twice
.param r=1k
v1 a 0 1
r1 a 0 {r}
.param r=2k
.op
.end
"""


def corvantide(*args, cwd, timeout=120):
    return subprocess.run([str(COMMAND), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, check=False)


@pytest.fixture
def rc(tmp_path):
    return write_netlist(tmp_path, RC_MEAS_NETLIST, "rc.cir")


def corner_hz(r, c):
    return 1 / (2 * math.pi * r * c)


@needs_native_batch
def test_sweep_runs_stores_and_resumes(rc, tmp_path):
    done = corvantide("run", rc, "-p", "r=1k,2k", "-p", "c=1n:3n:3", "--workers", "2", "--store", "s.sqlite",
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "6 cases: 6 passed, 0 failed" in lines
    assert any(line.startswith("ran 6 cases in ") and "cases/s" in line for line in lines)
    assert lines[-1] == "store: s.sqlite"

    exported = corvantide("export", "s.sqlite", "out.csv", cwd=tmp_path)
    assert exported.returncode == 0, exported.stderr
    frame = pandas.read_csv(tmp_path / "out.csv")
    assert {"case_index", "status", "status_text", "message", "r", "c", "f3db"} - set(frame.columns) == set()
    assert list(frame["case_index"]) == list(range(6))
    assert sorted(zip(frame["r"], frame["c"])) == sorted((r, c) for r in (1e3, 2e3) for c in (1e-9, 2e-9, 3e-9))
    assert (frame["status"] == 0).all()
    for r, c, f3db in zip(frame["r"], frame["c"], frame["f3db"]):
        assert f3db == pytest.approx(corner_hz(r, c), rel=1e-3)

    again = corvantide("run", rc, "-p", "r=1k,2k", "-p", "c=1n:3n:3", "--store", "s.sqlite", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "6 taken from the store (already succeeded)" in again.stdout


@needs_native_batch
@needs_native_batch
@pytest.mark.parametrize("options, stored", [
    ([], ["f3db", "frequency", "in", "out", "v1#branch"]),
    (["--save", "out,in"], ["f3db", "frequency", "in", "out"]),
    (["--no-vectors"], []),
])
def test_run_stores_the_vectors_asked_for(rc, tmp_path, options, stored):
    done = corvantide("run", rc, "-p", "r=1k,2k", "--store", "s.sqlite", "--no-progress", *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with cb.open_store(tmp_path / "s.sqlite") as store:
        for case in store.cases():
            assert sorted(case.vectors) == stored
            assert case.scalars["f3db"] == pytest.approx(corner_hz(case.parameters["r"], 1e-9), rel=2e-3)


def test_failing_case_gives_status_1_and_its_message(rc, tmp_path):
    done = corvantide("run", rc, "-p", "k=1,0,1m", "--store", "s.sqlite", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert "3 cases: 2 passed, 1 failed (simulation_failed 1)" in lines
    first = lines.index("first failures:")
    assert lines[first + 1].startswith("  case 1 (k=0): simulation_failed: ")
    assert len(lines[first + 1]) > len("  case 1 (k=0): simulation_failed: ")

    shown = corvantide("show", "s.sqlite", cwd=tmp_path)
    assert shown.returncode == 1
    assert "3 cases: 2 passed, 1 failed (simulation_failed 1)" in shown.stdout
    assert "  case 1 (k=0): simulation_failed: " in shown.stdout


@needs_native_batch
def test_time_limit_ends_a_case_as_timeout(tmp_path):
    netlist = tmp_path / "slow.cir"
    netlist.write_text(SLOW_NETLIST)
    began = time.monotonic()
    done = corvantide("run", netlist, "--timeout", "1", "--workers", "1", "--store", "s.sqlite", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert "1 case: 0 passed, 1 failed (timeout 1)" in done.stdout
    assert time.monotonic() - began < 30


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["run", "rc.cir", "-p", "rr=1k"],
                     "corvantide: error: unknown parameter 'rr'; the netlist declares: r, c, k", marks=needs_native_batch),
        (["run", "missing.cir"], "corvantide: error: netlist not found: missing.cir"),
        pytest.param(["run", "rc.cir", "-p", "lib=tt,ss"],
                     "corvantide: error: case 0: lib=tt: the netlist has no '.lib FILE SECTION' line",
                     marks=needs_native_batch),
        pytest.param(["run", "reserved.cir", "-p", "temp=27,50"],
                     "corvantide: error: the cases set the key temp (the circuit temperature) and the netlist "
                     "declares a parameter temp at line 2: it is not clear which", marks=needs_native_batch),
        pytest.param(["run", "twice.cir", "-p", "r=1k,2k"],
                     "corvantide: error: parameter r is declared at line 2 and again at line 5; the later "
                     "declaration would decide its value, not the case: remove one of them", marks=needs_native_batch),
        (["run", "rc.cir", "-p", "r=1k:2k:1"],
         "corvantide: error: bad range 'r=1k:2k:1': the number of points N must be a whole number of at least 2, not '1'"),
        (["run", "rc.cir", "-p", "r=1k:2k:log"], "corvantide: error: bad range 'r=1k:2k:log'"),
        (["run", "rc.cir", "-p", "c=10nF"], "corvantide: error: -p c: '10nF' is not a number"),
        (["run", "rc.cir", "--dist", "c=normal:1n:1p"], "corvantide: error: --dist needs --monte-carlo N"),
        pytest.param(["run", "rc.cir", "--monte-carlo", "5", "--dist", "cc=normal:1n:1p"],
                     "corvantide: error: unknown parameter 'cc'; the netlist declares: r, c, k", marks=needs_native_batch),
        (["run", "rc.cir", "--corner", "slow:r=1k", "-p", "r=2k"], "corvantide: error: parameter r is given by -p and by --corner"),
        (["run", "rc.cir", "--workers", "0"], "corvantide: error: --workers must be at least 1"),
        (["run", "rc.cir", "--keep-files", "some"], "corvantide: error: argument --keep-files: invalid choice"),
        (["run", "rc.cir", "--save", " , "],
         "corvantide: error: --save needs vector names, e.g. --save out,in; --no-vectors stores scalars only"),
        (["run", "rc.cir", "--save", "out", "--no-vectors"],
         "corvantide: error: argument --no-vectors: not allowed with argument --save"),
        (["run"], "corvantide: error: the following arguments are required: NETLIST"),
        (["frobnicate"], "corvantide: error: argument COMMAND: invalid choice: 'frobnicate'"),
        (["show", "nothing.sqlite"], "corvantide: error: no store at nothing.sqlite (no such file)"),
        (["show", "rc.cir"], "corvantide: error: rc.cir is not a corvantide store"),
        (["export", "nothing.sqlite", "out.xlsx"], "corvantide: error: cannot tell the format of out.xlsx"),
    ],
)
def test_mistakes_give_one_line_and_status_2_before_anything_runs(rc, tmp_path, args, message):
    (tmp_path / "reserved.cir").write_text(RESERVED_NETLIST)
    (tmp_path / "twice.cir").write_text(TWICE_NETLIST)
    done = corvantide(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(message), done.stderr
    assert not list(tmp_path.rglob("*.sqlite"))  # no store was written


@needs_native_batch
def test_parameter_names_are_folded_for_ngspice(rc, tmp_path):
    done = corvantide("run", rc, "-p", "R=2k", "--store", "s.sqlite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    frame = pandas.read_sql("SELECT * FROM case_table", cb.open_store(tmp_path / "s.sqlite").connection)
    assert frame["f3db"].iloc[0] == pytest.approx(corner_hz(2e3, 1e-9), rel=1e-3)


@needs_native_batch
def test_seeded_monte_carlo_and_corners(rc, tmp_path):
    args = ["run", rc, "--monte-carlo", "8", "--seed", "11", "--dist", "c=uniform:1n:2n",
            "--corner", "low:r=500", "--corner", "high:r=2k", "--store", "mc.sqlite"]
    done = corvantide(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "16 cases: 16 passed, 0 failed" in done.stdout
    assert corvantide("export", "mc.sqlite", "mc.parquet", cwd=tmp_path).returncode == 0
    frame = pandas.read_parquet(tmp_path / "mc.parquet")
    assert list(frame["corner"]) == ["low"] * 8 + ["high"] * 8
    assert list(frame["r"]) == [500.0] * 8 + [2e3] * 8
    draws = cb.monte_carlo(8, {"c": cb.uniform(1e-9, 2e-9)}, seed=11)
    assert list(frame["c"]) == [case["c"] for case in draws] * 2
    for r, c, f3db in zip(frame["r"], frame["c"], frame["f3db"]):
        assert f3db == pytest.approx(corner_hz(r, c), rel=1e-3)

    again = corvantide(*args, cwd=tmp_path)  # the same seed makes the same cases: all resumed
    assert "16 taken from the store" in again.stdout


@needs_native_batch
def test_show_export_and_plot_a_stored_batch(rc, tmp_path):
    assert corvantide("run", rc, "-p", "r=1k:100k:log:5", "--store", "s.sqlite", cwd=tmp_path).returncode == 0

    shown = corvantide("show", "s.sqlite", cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    assert "5 cases: 5 passed, 0 failed" in shown.stdout
    assert "; 5 cases computed in it (" in shown.stdout
    row = next(line.split() for line in shown.stdout.splitlines() if line.startswith("f3db "))
    # f3db over r = 1k .. 100k at c = 1n: min at 100k, median at 10k, max at 1k.
    assert row[1] == "5"
    for text, r in zip(row[2:5], (1e5, 1e4, 1e3)):
        assert parse_number(text) == pytest.approx(corner_hz(r, 1e-9), rel=2e-3)
    with cb.open_store(tmp_path / "s.sqlite") as store:
        out = next(key for key in ("v(out)", "out") if key in store.case(0).vectors)
    listed = next(line for line in shown.stdout.splitlines() if line.startswith("vectors: "))
    assert {"frequency", out} <= set(listed.removeprefix("vectors: ").split(", "))

    csv = corvantide("export", "s.sqlite", "table.csv", cwd=tmp_path)
    parquet = corvantide("export", "s.sqlite", "table.parquet", cwd=tmp_path)
    assert csv.returncode == parquet.returncode == 0
    from_csv = pandas.read_csv(tmp_path / "table.csv")
    from_parquet = pandas.read_parquet(tmp_path / "table.parquet")
    assert list(from_csv.columns) == list(from_parquet.columns)
    pandas.testing.assert_frame_equal(from_csv[["case_index", "r", "f3db"]], from_parquet[["case_index", "r", "f3db"]])

    # V(OUT) finds the node's vector whichever of v(out) or out the simulator named it.
    for args, name in [([out, "--cases", "0,2,4"], "bode.png"), (["V(OUT)", "--first", "2"], "two.png"),
                       (["f3db"], "hist.png")]:
        done = corvantide("plot", "s.sqlite", *args, "-o", name, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        png = (tmp_path / name).read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 10_000
    default = corvantide("plot", "s.sqlite", out, cwd=tmp_path)
    assert default.returncode == 0 and (tmp_path / ("v_out.png" if out == "v(out)" else "out.png")).is_file()

    unknown = corvantide("plot", "s.sqlite", "v(nowhere)", cwd=tmp_path)
    assert unknown.returncode == 2
    assert unknown.stderr.startswith("corvantide: error: no vector or scalar 'v(nowhere)'")
    assert out in unknown.stderr and "f3db" in unknown.stderr
    missing_case = corvantide("plot", "s.sqlite", out, "--cases", "0,9", cwd=tmp_path)
    assert missing_case.returncode == 2 and "no stored case 9" in missing_case.stderr


@needs_native_batch
def test_ctrl_c_stops_the_run_keeps_finished_cases_and_says_how_to_resume(tmp_path):
    netlist = tmp_path / "slow.cir"
    netlist.write_text(SLOW_NETLIST)
    process = subprocess.Popen([str(COMMAND), "run", str(netlist), "-p", "r=1k,2k,3k", "--workers", "2",
                                "--store", "s.sqlite", "--no-progress"], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().startswith(f"{netlist}: 3 cases")
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130
    assert "interrupted" in stderr and "run the same command again to resume" in stderr


def test_doctor_reports_ngspice_and_the_worker(tmp_path):
    done = corvantide("doctor", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "ngspice" in done.stdout.lower()
    assert "ngspice worker: " in done.stdout


@pytest.mark.parametrize("command", [[], ["run"], ["show"], ["export"], ["plot"], ["doctor"], ["characterize"],
                                     ["report"]])
def test_help_on_every_command(tmp_path, command):
    done = corvantide(*command, "--help", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stdout.startswith("usage: corvantide")
