"""The corvantide command at its limits: values a double or the runner cannot
hold, case counts that do not fit in memory, malformed addresses, an empty
netlist and includes that are no regular files. Each is one line and exit
status 2 before anything runs, from the installed console script."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

from support import RC_MEAS_NETLIST

COMMAND = pathlib.Path(sys.executable).with_name("corvantide")


def _fifo_include(directory):
    os.mkfifo(directory / "pipe.inc")
    (directory / "fifo.cir").write_text("rc\n.include pipe.inc\n" + RC_MEAS_NETLIST.split("\n", 1)[1])


def _empty_netlists(directory):
    (directory / "empty.cir").write_text("")
    (directory / "blank.cir").write_text("title only\n\n* a comment\n.end\n")


@pytest.mark.parametrize(("args", "message"), [
    (["--workers", "10000000000"], "--workers must be at most 4,096, not 10000000000"),
    (["--timeout", "1e12"], "--timeout must be at most 604,800, not 1e12"),
    (["--timeout", "2.5"], "--timeout takes a whole number, not '2.5'"),
    (["--seed", "1e30", "--monte-carlo", "2", "--dist", "c=normal:1n:1p"],
     "--seed must be at most 9,223,372,036,854,775,807, not 1e30"),
    (["--dask", "tcp://127.0.0.1:port"],
     "--dask 'tcp://127.0.0.1:port': write the scheduler's address as tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786 "
     "(the port is a number from 1 to 65535)"),
    (["--dask", "http//nowhere"], "--dask 'http//nowhere': write the scheduler's address as tcp://HOST:PORT, "
                                  "e.g. tcp://10.0.0.5:8786"),
    (["--dask", "udp://1.2.3.4:8786"],
     "--dask 'udp://1.2.3.4:8786': write the scheduler's address as tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786 "
     "(known schemes: tcp, tls, ws, wss, ucx)"),
    (["-p", "r=1e-400"], "-p r: '1e-400' is too small for a double (it would lose its digits or become 0; "
                         "nonzero values start at about 2.2e-308)"),
    (["-p", "r=1e-300f"], "-p r: '1e-300f' is too small for a double"),
    (["-p", "r=1k,1e400"], "-p r: '1e400' is too large for a double (at most about 1.8e308)"),
    (["-p", "r=1meg:1e309:3"], "-p r stop: '1e309' is too large for a double"),
    (["-p", "r=-1e308:1e308:3"], "bad range 'r=-1e308:1e308:3': its points overflow a double"),
    (["--corner", "slow:r=1e-400"], "--corner slow: r: '1e-400' is too small for a double"),
    (["--monte-carlo", "2", "--dist", "c=normal:1n:1e-400"], "--dist c sigma: '1e-400' is too small for a double"),
    (["--monte-carlo", "2", "--dist", "c=uniform:-1e308:1e308"],
     "--dist c: uniform: the width from -1e+308 to 1e+308 overflows a double"),
    (["--monte-carlo", "2", "--dist", "c=normal:1e308:1e307"],
     "--dist c: normal: mean 1e+308 and sigma 1e+307 give draws that overflow a double"),
    (["--monte-carlo", "1e8", "--dist", "c=normal:1n:1p"],
     "these options make 100,000,000 cases, more than the 10,000,000 one run can hold (they would need about "
     "54 GB of memory); split them into several runs"),
    (["-p", "r=1:2:100000", "-p", "c=1:2:100000"],
     "these options make 10,000,000,000 cases, more than the 10,000,000 one run can hold (they would need about "
     "5,800 GB of memory); split them into several runs"),
    # One range past the limit is refused before its points are made (not a 75 GiB allocation).
    (["-p", "r=1:2:10000000000"], "-p r=1:2:10000000000: these options make 10,000,000,000 cases, more than the "
                                  "10,000,000 one run can hold (they would need about 5,400 GB of memory)"),
    (["-p", "r=1:2:log:100000000000000000000"], "-p r=1:2:log:100000000000000000000: these options make "
                                                "100,000,000,000,000,000,000 cases"),
])
def test_limits_of_the_command_line(tmp_path, args, message):
    (tmp_path / "rc.cir").write_text(RC_MEAS_NETLIST)
    began = time.monotonic()
    done = subprocess.run([str(COMMAND), "run", "rc.cir", *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60, check=False)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.startswith(f"corvantide: error: {message}"), done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert time.monotonic() - began < 20  # refused up front, not after building the cases
    assert not list(tmp_path.rglob("*.sqlite"))


@pytest.mark.parametrize(("make", "netlist", "message"), [
    (_empty_netlists, "empty.cir", "the netlist {dir}/empty.cir is empty: it holds no element, model or analysis"),
    (_empty_netlists, "blank.cir", "the netlist {dir}/blank.cir is empty: it holds no element, model or analysis"),
    (_fifo_include, "fifo.cir", "{dir}/fifo.cir line 2 (.include pipe.inc): {dir}/pipe.inc is a FIFO, "
                                "not a regular file"),
])
def test_netlists_that_cannot_run_are_refused_naming_the_file(tmp_path, make, netlist, message):
    make(tmp_path)
    done = subprocess.run([str(COMMAND), "run", netlist, "--workers", "1"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, check=False)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr == f"corvantide: error: {message.format(dir=tmp_path)}\n"
    assert not list(tmp_path.rglob("*.sqlite"))
