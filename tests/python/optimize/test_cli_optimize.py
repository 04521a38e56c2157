"""``corvantide optimize``: its exit statuses, Ctrl-C and the same command
continuing the study, and the op-amp example of the README with its best
design checked again by ``ngspice -b`` at its worst condition."""

import json
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from sizing_problem import SPEC, write_problem

REPO = pathlib.Path(__file__).resolve().parents[3]
CLI = [sys.executable, "-m", "corvantide_batch.cli"]


def _run(*arguments, cwd):
    return subprocess.run([*CLI, *arguments], cwd=cwd, capture_output=True, text=True, timeout=240)


@pytest.mark.parametrize("text, arguments, status, output", [
    (SPEC, ["--no-progress"], 0, r"best r1 = 9\d\d\.?\d* \(candidate \d+\): r1="),
    (SPEC, ["--progress", "--budget", "20"], 0, r"simulations: 100%.*20/20.*best r1=9\d\d.*feasible=\d+/\d+"),
    (SPEC.replace('max = "1.05k"', 'max = "850"'), ["--budget", "12"], 1, r"no feasible design within 12"),
    (SPEC.replace("min = 0.45\n", "min = 0.45\nmni = 1\n"), [], 2, r"sizing\.toml:\d+: measures\.gain\.mni: unknown"),
    (SPEC.replace('minimize = "r1"', 'minimize = "rr"'), [], 2, r"sizing\.toml:\d+: objective\.minimize: no measure"),
    (SPEC, ["--budget", "0"], 2, r"--budget must be at least 1"),
    (SPEC.replace('expression = "r1"', 'scalar = "r1_ohm"'), [], 2,
     r"sizing\.toml:\d+: measures\.r1\.scalar: no case produces scalar 'r1_ohm'"),
    (SPEC.split("[design]")[0], [], 2, r"design: no \[design\] table"),
])
def test_exit_status_and_what_it_prints(tmp_path, text, arguments, status, output):
    write_problem(tmp_path, text)
    done = _run("optimize", "sizing.toml", *arguments, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert re.search(output, done.stdout + done.stderr), done.stdout + done.stderr
    if status == 2:
        assert len(done.stderr.strip().splitlines()) == 1 and not (tmp_path / "sizing.optimize.json").exists()
    if status == 1:
        record = json.loads((tmp_path / "sizing.optimize.json").read_text())
        assert record["best"] is None and record["feasible"] is False and record["simulations"] == 12


def _cases_in(store):
    try:
        with sqlite3.connect(f"file:{store}?mode=ro", uri=True, timeout=1) as connection:
            return connection.execute("SELECT count(*) FROM cases").fetchone()[0]
    except sqlite3.Error:
        return 0


@pytest.fixture(scope="module")
def opamp(tmp_path_factory):
    """The README's example, as written, in a copy of examples/opamp."""
    folder = tmp_path_factory.mktemp("examples") / "examples"
    shutil.copytree(REPO / "examples" / "opamp", folder / "opamp")
    return folder.parent


def test_ctrl_c_then_the_same_command_continues_the_study_without_repeating_a_simulation(opamp, tmp_path):
    command = [*CLI, "optimize", "examples/opamp/two_stage_miller_sizing.toml", "--budget", "300",
               "--out", str(tmp_path / "cut"), "--store", str(tmp_path / "cut.sqlite")]
    process = subprocess.Popen(command, cwd=opamp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while _cases_in(tmp_path / "cut.sqlite") < 100 and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    assert "run the same command again to continue the study" in stderr
    stored = _cases_in(tmp_path / "cut.sqlite")
    assert 100 <= stored < 300
    done = subprocess.run(command, cwd=opamp, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    record = json.loads((tmp_path / "cut.json").read_text())
    assert record["simulations"] == 300 and record["simulated"] == 300 - stored
    # The same search in one go (another store) gives the same history.
    whole = subprocess.run([*CLI, "optimize", "examples/opamp/two_stage_miller_sizing.toml", "--budget", "300",
                            "--no-progress",
                            "--out", str(tmp_path / "whole"), "--store", str(tmp_path / "whole.sqlite")],
                           cwd=opamp, capture_output=True, text=True, timeout=240)
    assert whole.returncode == 0, whole.stderr
    history = json.loads((tmp_path / "whole.json").read_text())["history"]
    assert [entry["design"] for entry in history] == [entry["design"] for entry in record["history"]]


def _ngspice_measures(netlist: pathlib.Path, values: dict, folder: pathlib.Path) -> dict:
    """Runs ``ngspice -b`` on a copy of ``netlist`` with ``values`` as .param lines; its .meas results."""
    text = netlist.read_text().replace("\n.end", "\n" + "".join(f".param {k}={v!r}\n" for k, v in values.items())
                                       + ".end")
    deck = folder / "verify.cir"
    deck.write_text(text)
    done = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=60, cwd=folder)
    return {name: float(value) for name, value in re.findall(r"^(\w+)\s+=\s+(\S+)", done.stdout, re.MULTILINE)}


def test_the_readme_example_finds_a_design_that_ngspice_b_confirms_at_its_worst_condition(opamp, tmp_path):
    done = _run("optimize", "examples/opamp/two_stage_miller_sizing.toml", cwd=opamp)
    assert done.returncode == 0, done.stderr
    record = json.loads((opamp / "examples/opamp/two_stage_miller_sizing.optimize.json").read_text())
    best = record["best"]
    assert best["feasible"] and record["simulations"] == 600
    # The worst condition: the one with the least margin to a limit.
    from corvantide_batch import load_spec
    from corvantide_batch.optimize import violation

    spec = load_spec(opamp / "examples/opamp/two_stage_miller_sizing.toml")
    limited = [m for m in spec.measures if m.has_limits]
    worst = max(spec.conditions, key=lambda c: max(violation(m, best["measures"][c.name][m.key]) for m in limited))
    found = _ngspice_measures(spec.netlist, {**worst.values, **best["design"]}, tmp_path)
    measured = best["measures"][worst.name]
    assert found["gain_db"] == pytest.approx(measured["gain"], abs=1e-3) and found["gain_db"] >= 80
    assert found["ugbw_hz"] == pytest.approx(measured["ugbw"], rel=1e-4) and found["ugbw_hz"] >= 10e6
    supply = best["design"]["ibias"] + found["id5"] + found["id7"]
    assert supply == pytest.approx(measured["isupply"], rel=1e-6)
    # The objective is the supply current at the condition where it is largest.
    assert best["objective"] == max(values["isupply"] for values in best["measures"].values())
    assert found["id5"] / best["design"]["cc"] >= 10e6
