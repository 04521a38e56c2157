"""Decks loaded once and re-sourced per case give what ``ngspice -b`` gives for each case.

A worker keeps a deck without a control section loaded and builds each case's circuit
from it with the case's seed and values; a case that changes what the deck reads (a
library section, the temperature, the set of parameters) loads it afresh. Either way
every case's vectors equal those of ``ngspice -b -r`` on the netlist with the case's
values and seed written in, bit for bit, in whatever order the cases reach a worker.
"""

import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import corvantide_batch as cb
from support import small_filesystem

# A divider with a Gaussian resistor, whose draw depends on the seed alone, and a shunt
# whose value follows the parameters through an expression.
DIVIDER = """a divider with a drawn resistor
.lib 'corners.lib' low
.param r=1k rtop=1k
.param rshunt={10 * (r + rtop)}
V1 in 0 1
R1 in mid {rtop}
R2 mid out {r}
R3 out 0 {agauss(rcorner, 100, 1)}
R4 mid 0 {rshunt}
.op
.end
"""
LIBRARY = """* two corners
.lib low
.param rcorner=500
.endl low
.lib high
.param rcorner=2k
.endl high
"""


def reference(folder: pathlib.Path, case: dict, name: str) -> float:
    """v(out) of ngspice -b -r on the divider with the case written in."""
    text = DIVIDER
    values = {key: value for key, value in case.items() if key not in ("seed", "lib", "temp")}
    if values:
        text = text.replace(".param r=1k rtop=1k", ".param r=1k rtop=1k " +
                            " ".join(f"{key}={value!r}" for key, value in values.items()))
    if "lib" in case:
        text = text.replace(" low\n", f" {case['lib']}\n", 1)
    extra = ""
    if "temp" in case:
        extra += f".temp {case['temp']!r}\n"
    extra += f".option seed={case['seed']}\n"
    text = re.sub(r"^\.end$", extra + ".end", text, flags=re.M)
    (folder / f"{name}.cir").write_text(text)
    subprocess.run(["ngspice", "-b", "-r", f"{name}.raw", f"{name}.cir"], cwd=folder,
                   capture_output=True, timeout=120, check=True)
    (plot,) = cb.read_rawfile(folder / f"{name}.raw")
    return plot.vectors["v(out)"][0]


@pytest.mark.parametrize("workers, cases", [
    # Seeds and values only: one load per worker, every other case re-sourced.
    (2, [{"seed": s, "r": 1e3 * s} for s in range(1, 9)]),
    # Sections and temperatures alternate: loads and re-sourced cases mixed on one worker.
    (1, [{"seed": 1, "r": 1e3, "lib": "low"}, {"seed": 2, "r": 2e3, "lib": "low"},
         {"seed": 3, "r": 3e3, "lib": "high"}, {"seed": 3, "r": 3e3, "lib": "low"},
         {"seed": 4, "r": 1e3, "lib": "low", "temp": 85.0}, {"seed": 5, "r": 1e3, "lib": "low", "temp": 85.0},
         {"seed": 6, "r": 1e3, "lib": "low"}]),
    # A parameter left out after cases that set it takes its default again.
    (1, [{"seed": 1, "r": 5e3, "rtop": 2e3}, {"seed": 1, "r": 5e3}, {"seed": 1}, {"seed": 1, "rtop": 3e3}]),
])
def test_every_case_equals_ngspice_b(tmp_path, workers, cases):
    (tmp_path / "corners.lib").write_text(LIBRARY)
    netlist = tmp_path / "divider.cir"
    netlist.write_text(DIVIDER)
    with cb.Batch(netlist, workers=workers, store=tmp_path / "store.sqlite", work_dir=tmp_path / "work",
                  progress=False) as batch:
        if workers == 1:
            # One run per case, so that the worker meets them in this order: a batch would
            # hand one worker the cases of a section together.
            results = [batch.run([case])[0] for case in cases]
        else:
            results = list(batch.run(cases))
    outs = []
    for index, (case, result) in enumerate(zip(cases, results)):
        assert result.ok, result.message
        outs.append(result.vectors["out"][0])
        assert outs[-1] == reference(tmp_path, case, f"case{index}"), case
    # The draws differ from seed to seed, and the same seed draws the same.
    assert len(set(outs)) > 1
    seeded = {}
    for case, out in zip(cases, outs):
        key = tuple(sorted((k, str(v)) for k, v in case.items()))
        assert seeded.setdefault(key, out) == out


def test_a_failed_case_leaves_the_next_one_intact(tmp_path):
    (tmp_path / "corners.lib").write_text(LIBRARY)
    netlist = tmp_path / "divider.cir"
    netlist.write_text(DIVIDER)
    cases = [{"seed": 1, "r": 1e3}, {"seed": 2, "r": 1e3, "lib": "missing"}, {"seed": 3, "r": 1e3}]
    with cb.Batch(netlist, workers=1, store=tmp_path / "store.sqlite", work_dir=tmp_path / "work",
                  progress=False) as batch:
        results = list(batch.run(cases))
    assert results[0].ok and results[2].ok
    assert not results[1].ok
    np.testing.assert_array_equal(results[2].vectors["out"][0], reference(tmp_path, cases[2], "after"))


def test_a_load_longer_than_the_case_limit_is_not_counted_against_the_case(tmp_path):
    # Each section brings 40,000 subcircuits nobody uses: ngspice reads them for seconds
    # (quadratic in their number), while the case itself is one operating point. With a
    # limit of 1 s per case, both sections' first cases still run on the one worker.
    (tmp_path / "unused.inc").write_text(
        "".join(f".subckt unused{i} a b\nr1 a b {{1k*{i + 1}}}\n.ends\n" for i in range(40000)))
    (tmp_path / "slow.lib").write_text(
        ".lib low\n.param rload=1k\n.include unused.inc\n.endl low\n"
        ".lib high\n.param rload=3k\n.include unused.inc\n.endl high\n")
    netlist = tmp_path / "slow.cir"
    netlist.write_text("a divider behind a slow library\n.lib slow.lib low\n"
                       "v1 in 0 1\nr1 in out 1k\nr2 out 0 {rload}\n.op\n.end\n")
    with cb.Batch(netlist, workers=1, store=tmp_path / "store.sqlite", work_dir=tmp_path / "work",
                  timeout_seconds=1, progress=False) as batch:
        low, high = batch.run([{"lib": "low"}, {"lib": "high"}])
    assert low.ok and high.ok, (low.message, high.message)
    assert low.vectors["out"][0] == pytest.approx(0.5, rel=1e-12)
    assert high.vectors["out"][0] == pytest.approx(0.75, rel=1e-12)


def test_each_section_is_read_from_a_library_of_its_own(tmp_path):
    # The worker hands ngspice each `.lib` section as a library of that section alone,
    # written once into its slot's folder; the cases still give ngspice -b's values.
    (tmp_path / "corners.lib").write_text(LIBRARY)
    netlist = tmp_path / "divider.cir"
    netlist.write_text(DIVIDER)
    cases = [{"seed": 1, "lib": "low"}, {"seed": 2, "lib": "high"}, {"seed": 3, "lib": "low"}]
    with cb.Batch(netlist, workers=1, store=tmp_path / "store.sqlite", work_dir=tmp_path / "work",
                  progress=False) as batch:
        results = list(batch.run(cases))
    written = sorted((tmp_path / "work").rglob("section-*.lib"))
    assert sorted(path.read_text().splitlines()[1] for path in written) == [".lib high", ".lib low"]
    assert all(path.parent.name == "worker_0" for path in written)
    for index, (case, result) in enumerate(zip(cases, results)):
        assert result.ok, result.message
        np.testing.assert_array_equal(result.vectors["out"][0], reference(tmp_path, case, f"case{index}"))


def worker_pids():
    """The ngspice workers (and their case processes) running now."""
    pids = []
    for entry in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if b"corvantide-ngspice-worker" in entry.read_bytes():
                pids.append(int(entry.parent.name))
        except OSError:
            pass  # gone meanwhile
    assert pids, "no worker is running"
    return pids


def open_files(pid):
    targets = []
    for link in pathlib.Path(f"/proc/{pid}/fd").glob("*"):
        try:
            targets.append(os.readlink(link))
        except OSError:
            pass
    return targets


def test_a_section_library_that_cannot_be_written_leaves_the_lib_line_and_nothing_open(tmp_path):
    # The slot's folder is on a filesystem too small for the section: the deck then reads the
    # netlist's own `.lib` line, and the half-written file is neither left nor held open.
    padding = "".join(f"* padding line {i} of a section larger than the folder's filesystem\n" for i in range(3000))
    (tmp_path / "corners.lib").write_text(LIBRARY.replace(".lib low\n", ".lib low\n" + padding, 1))
    netlist = tmp_path / "divider.cir"
    netlist.write_text(DIVIDER)
    cases = [{"seed": 1, "lib": "low"}, {"seed": 2, "lib": "low"}]
    with small_filesystem(tmp_path / "work", size="128k") as disk:
        with cb.Batch(netlist, workers=1, store=tmp_path / "store.sqlite", work_dir=disk.path,
                      progress=False) as batch:
            results = list(batch.run(cases))
            held = [target for pid in worker_pids() for target in open_files(pid) if ".part" in target]
        left = sorted(str(path) for path in disk.path.rglob("section-*"))
    assert held == [] and left == []
    for index, (case, result) in enumerate(zip(cases, results)):
        assert result.ok, result.message
        np.testing.assert_array_equal(result.vectors["out"][0], reference(tmp_path, case, f"case{index}"))


# Two coupled lossy lines (a CPL device) behind a source resistance set per case. ngspice
# crashes when it removes such a circuit before it has run, as rebuilding the loaded one
# for a case does; each case is then loaded beside the worker's circuit instead.
COUPLED_LINES = """two coupled lossy lines
.param rsource=50
v1 in 0 pulse(0 1 0n 1.5n 1.5n 4.5n 200n)
r1 in a1 {rsource}
r2 a2 0 10
p1 a1 a2 0 b1 b2 0 lines
.model lines cpl
+R = 0.5 0 0.5
+L = 247.3e-9 31.65e-9
+ 247.3e-9
+C = 31.4e-12 -2.45e-12
+ 31.4e-12
+G = 0 0 0
+length = 0.3048
r3 b1 0 100
r4 b2 0 100
.tran 0.1n 20n
.end
"""


def test_coupled_lines_run_every_case_on_one_worker(tmp_path):
    netlist = tmp_path / "lines.cir"
    netlist.write_text(COUPLED_LINES)
    cases = [{"rsource": value} for value in (50.0, 25.0, 100.0, 25.0)]
    with cb.Batch(netlist, workers=1, store=tmp_path / "store.sqlite", work_dir=tmp_path / "work",
                  progress=False) as batch:
        results = list(batch.run(cases))
    for index, (case, result) in enumerate(zip(cases, results)):
        assert result.ok, result.message
        deck = tmp_path / f"case{index}.cir"
        deck.write_text(COUPLED_LINES.replace(".param rsource=50", f".param rsource={case['rsource']!r}"))
        subprocess.run(["ngspice", "-b", "-r", f"case{index}.raw", deck.name], cwd=tmp_path,
                       capture_output=True, timeout=120, check=True)
        (plot,) = cb.read_rawfile(tmp_path / f"case{index}.raw")
        for name in ("time", "v(b1)", "v(a1)"):
            np.testing.assert_array_equal(result.vectors[name.removeprefix("v(").removesuffix(")")],
                                          plot.vectors[name], err_msg=f"case {index}: {name}")
    # The source resistance shapes the far end's wave.
    assert results[0].vectors["b1"].max() != results[1].vectors["b1"].max()
