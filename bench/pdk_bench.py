"""PDK decks on the persistent ngspice workers against ``ngspice -b``, one process per case.

Three netlists, each run two ways side by side in one run on the same cases, 2 at a time:
- workers: ``corvantide_batch.Batch`` with 2 workers (started before the clock runs);
- ngspice -b: one ``ngspice -b -r`` process per case, 2 at a time, each on the netlist with
  the case's values and ``.option seed=N`` written in.
The netlists:
- ota: a sky130 five-transistor OTA (``.lib ... mc``: global process variation, an AC
  analysis and two ``.meas``), Monte Carlo cases each with its own seed and load capacitance.
  A worker loads the deck once and re-sources it per case (``setseed``, ``alterparam``,
  ``mc_source``); its vectors must equal the rawfile of ``ngspice -b`` bit for bit.
- opamp: the two-stage op-amp of ``make demo`` (examples/opamp/two_stage_miller.cir, level-1
  models in the netlist), Monte Carlo over its mismatch parameters: re-sourced per case.
- ota-control: the OTA driven by a ``.control`` section (``ac`` and ``meas`` there): each
  case runs in a process forked from the worker's loaded PDK; ngspice -b on the first 10
  cases (``--ota-reference-cases``).
- control: an RC testbench with a ``.control`` section, each case in a process forked from
  the worker's loaded deck.
Beside them, the workers with CORVANTIDE_NGSPICE_RELOAD=1, which load the deck afresh for
every case (the strategy before re-sourcing), on the first cases (all but for the OTA), and
for the OTA those again with MALLOC_ARENA_MAX=16 (glibc's arenas per thread; the worker
otherwise keeps one, since libngspice parses slower with several).
Per netlist and way: the wall time of all cases, cases per second, the median time per
case (a worker's ``elapsed_seconds``; a process's wall time), and the ratio of the medians.

    python bench/pdk_bench.py [--cases 200] [--only ota,ota-control,opamp,control] [--ota-reload-cases 20] [--ota-arena-cases 10]
                              [--ota-reference-cases N]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np

import corvantide_batch as cb

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "tools" / "pdk"))

from pdk_models import models  # noqa: E402

# NMOS input pair, PMOS mirror load, NMOS tail mirrored from a 20 uA reference.
OTA = """sky130 five-transistor OTA, open loop
.lib "{lib}" mc
.param cl=1p
vdd vdd 0 1.8
iref vdd bias 20u
vip inp 0 dc 0.9 ac 0.5
vin inn 0 dc 0.9 ac -0.5
xbias bias bias 0 0 sky130_fd_pr__nfet_01v8 w=2 l=1
xtail tail bias 0 0 sky130_fd_pr__nfet_01v8 w=2 l=1
xm1 mir inp tail 0 sky130_fd_pr__nfet_01v8 w=4 l=0.5
xm2 out inn tail 0 sky130_fd_pr__nfet_01v8 w=4 l=0.5
xm3 mir mir vdd vdd sky130_fd_pr__pfet_01v8 w=4 l=0.5
xm4 out mir vdd vdd sky130_fd_pr__pfet_01v8 w=4 l=0.5
cload out 0 {{cl}}
.ac dec 10 1 1g
.meas ac gain_db find vdb(out) at=10
.meas ac ugbw_hz when vdb(out)=0
.end
"""

# The OTA as a testbench driven by its control section: a worker forks each case from the
# loaded PDK, where ngspice -b reads it again.
OTA_CONTROL = OTA.replace(""".ac dec 10 1 1g
.meas ac gain_db find vdb(out) at=10
.meas ac ugbw_hz when vdb(out)=0
""", """.control
ac dec 10 1 1g
meas ac gain_db find vdb(out) at=10
meas ac ugbw_hz when vdb(out)=0
.endc
""")

CONTROL = """rc step response, driven by its control section
.param r=1k c=1n
V1 in 0 dc 0 pulse(0 1 0 1n 1n 1 2)
R1 in out {r}
C1 out 0 {c}
.control
tran 10n 8u
meas tran t63 when v(out)=0.632 rise=1
.endc
.end
"""


def with_case(text: str, case: dict) -> str:
    """The netlist as ``ngspice -b`` reads the case: each value written where its .param
    line declares it, the seed as ``.option seed=N`` at the end."""
    for name, value in case.items():
        if name == "seed":
            continue
        pattern = re.compile(rf"^(\.param\b.*?\b{re.escape(name)}\s*=\s*)([^\s{{}}]+)", re.M | re.I)
        text, count = pattern.subn(lambda m: m.group(1) + repr(value), text, count=1)
        if count != 1:
            raise SystemExit(f"the netlist declares no plain .param {name}")
    if "seed" in case:
        text = re.sub(r"^\.end\s*$", f".option seed={case['seed']}\n.end", text, count=1, flags=re.M)
    return text


def run_workers(netlist: pathlib.Path, cases: list[dict], folder: pathlib.Path,
                reload: bool = False, arenas: str | None = None) -> tuple[float, list]:
    # The workers inherit the environment as they start.
    os.environ.pop("CORVANTIDE_NGSPICE_RELOAD", None)
    os.environ.pop("MALLOC_ARENA_MAX", None)
    if reload:
        os.environ["CORVANTIDE_NGSPICE_RELOAD"] = "1"
    if arenas:
        os.environ["MALLOC_ARENA_MAX"] = arenas
    store = folder / f"{'reload' if reload else 'store'}{arenas or ''}.sqlite"
    with cb.Batch(netlist, workers=2, store=store, work_dir=folder / "work",
                  timeout_seconds=3600, progress=False) as batch:
        batch.start()
        begin = time.perf_counter()
        results = list(batch.run(cases))
        wall = time.perf_counter() - begin
    failed = [r for r in results if not r.ok]
    if failed:
        raise SystemExit(f"{netlist.name}: {len(failed)} cases failed, the first: {failed[0].message}")
    return wall, results


def run_processes(text: str, cases: list[dict], folder: pathlib.Path, rawfiles: bool) -> tuple[float, list[float]]:
    def one(index: int) -> float:
        case_folder = folder / f"case{index}"
        case_folder.mkdir()
        if (folder / ".spiceinit").exists():
            shutil.copy(folder / ".spiceinit", case_folder / ".spiceinit")
        (case_folder / "case.cir").write_text(with_case(text, cases[index]))
        command = ["ngspice", "-b", "-r", "case.raw", "case.cir"] if rawfiles else ["ngspice", "-b", "case.cir"]
        begin = time.perf_counter()
        # Without rawfile ngspice -b ends a control testbench with status 1 ("no simulations run").
        subprocess.run(command, cwd=case_folder, capture_output=True, timeout=3600, check=rawfiles)
        return time.perf_counter() - begin

    begin = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        seconds = list(pool.map(one, range(len(cases))))
    return time.perf_counter() - begin, seconds


def compare(results: list, folder: pathlib.Path, names: tuple[str, ...]) -> int:
    """How many cases' vectors differ from the ngspice -b rawfile in any bit."""
    differing = 0
    for index, result in enumerate(results):
        (plot,) = cb.read_rawfile(folder / f"case{index}" / "case.raw")
        for name in names:
            if not np.array_equal(result.vectors[name], plot.vectors[f"v({name})"]):
                differing += 1
                break
    return differing


def bench(label: str, text: str, cases: list[dict], root: pathlib.Path,
          prepare: Callable[[pathlib.Path], None] | None, compare_names: tuple[str, ...],
          reload_cases: int, arena_cases: int = 0, reference_cases: int | None = None) -> None:
    ours_folder, theirs_folder = root / f"{label}-workers", root / f"{label}-ngspice"
    for folder in (ours_folder, theirs_folder):
        folder.mkdir()
        if prepare:
            prepare(folder)
    netlist = ours_folder / f"{label}.cir"
    netlist.write_text(text)
    wall, results = run_workers(netlist, cases, ours_folder)
    reload_wall, reloaded = run_workers(netlist, cases[:reload_cases], ours_folder, reload=True)
    referenced = cases[:reference_cases]
    their_wall, their_seconds = run_processes(text, referenced, theirs_folder, rawfiles=bool(compare_names))
    ours = statistics.median(r.elapsed_seconds for r in results)
    reloading = statistics.median(r.elapsed_seconds for r in reloaded)
    theirs = statistics.median(their_seconds)
    print(f"{label}: {len(cases)} cases, 2 at a time")
    print(f"  workers            {wall:8.2f} s {len(cases) / wall:8.1f} cases/s  median {1e3 * ours:9.2f} ms per case"
          f"  (a worker's first case: {1e3 * max(r.elapsed_seconds for r in results[:2]):.0f} ms)")
    print(f"  workers, reloading {reload_wall:8.2f} s {len(reloaded) / reload_wall:8.1f} cases/s  median"
          f" {1e3 * reloading:9.2f} ms per case  ({len(reloaded)} cases)")
    print(f"  ngspice -b         {their_wall:8.2f} s {len(referenced) / their_wall:8.1f} cases/s  median"
          f" {1e3 * theirs:9.2f} ms per case  ({len(referenced)} cases)")
    print(f"  ngspice -b / workers: {theirs / ours:.1f}x per case (medians),"
          f" {(their_wall / len(referenced)) / (wall / len(cases)):.1f}x in wall time per case;"
          f" reloading / workers: {reloading / ours:.1f}x per case")
    for name, values in (("workers", results), ("reloading", reloaded)):
        for mine, other in zip(values, results):
            if mine.scalars != other.scalars:
                raise SystemExit(f"{label}: {name} case {mine.index} measures {mine.scalars}, not {other.scalars}")
    if arena_cases:
        # glibc's default for this machine's cores, which the worker overrides with one arena.
        arena_wall, arena_results = run_workers(netlist, cases[:arena_cases], ours_folder, reload=True, arenas="16")
        many = statistics.median(r.elapsed_seconds for r in arena_results)
        one = statistics.median(r.elapsed_seconds for r in reloaded[:arena_cases])
        print(f"  reloading with MALLOC_ARENA_MAX=16: median {1e3 * many:9.2f} ms per case against"
              f" {1e3 * one:.2f} ms with one arena ({arena_cases} cases each): {many / one:.2f}x")
    if compare_names:
        differing = compare(results[:len(referenced)], theirs_folder, compare_names)
        print(f"  vectors equal to ngspice -b bit for bit: {len(referenced) - differing} of {len(referenced)} cases;"
              f" measures of the reloading workers equal: {len(reloaded)} of {len(reloaded)}")
        if differing:
            raise SystemExit(f"{label}: {differing} cases differ from ngspice -b")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--only", default="ota,ota-control,opamp,control")
    parser.add_argument("--ota-reload-cases", type=int, default=20,
                        help="cases of the OTA on reloading workers (each reads the whole PDK)")
    parser.add_argument("--ota-reference-cases", type=int, default=None,
                        help="run ngspice -b on the first N OTA cases only (default: all)")
    parser.add_argument("--ota-arena-cases", type=int, default=10,
                        help="of those, how many again with glibc's malloc arenas per thread")
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    with tempfile.TemporaryDirectory(prefix="pdk-bench-") as scratch:
        root = pathlib.Path(scratch)
        if "ota" in chosen:
            sky130 = models("sky130")
            spinit = sky130.folder / "sky130_fd_pr" / "combined_models" / "spinit"
            cases = [{"seed": seed, "cl": 1e-12 * (1 + (seed % 5) / 10)} for seed in range(1, args.cases + 1)]
            bench("ota", OTA.format(lib=sky130.library), cases, root,
                  lambda folder: shutil.copy(spinit, folder / ".spiceinit"), ("out",), args.ota_reload_cases,
                  min(args.ota_arena_cases, args.ota_reload_cases), args.ota_reference_cases)
        if "ota-control" in chosen:
            sky130 = models("sky130")
            spinit = sky130.folder / "sky130_fd_pr" / "combined_models" / "spinit"
            cases = [{"seed": seed, "cl": 1e-12 * (1 + (seed % 5) / 10)} for seed in range(1, args.cases + 1)]
            bench("ota-control", OTA_CONTROL.format(lib=sky130.library), cases, root,
                  lambda folder: shutil.copy(spinit, folder / ".spiceinit"), (), min(4, len(cases)),
                  reference_cases=args.ota_reference_cases or 10)
        if "opamp" in chosen:
            text = (REPO / "examples" / "opamp" / "two_stage_miller.cir").read_text()
            draws = cb.monte_carlo(args.cases, {"dvth1": cb.normal(0, 5e-3), "dvth2": cb.normal(0, 5e-3),
                                                "cc": cb.normal(3e-12, 0.1e-12), "cl": cb.uniform(8e-12, 12e-12)},
                                   seed=13)
            cases = [dict(case) for case in draws]
            bench("opamp", text, cases, root, None, ("out",), len(cases))
        if "control" in chosen:
            cases = [{"r": 1e3 * (1 + i % 7), "c": 1e-9} for i in range(args.cases)]
            bench("control", CONTROL, cases, root, None, (), len(cases))


if __name__ == "__main__":
    main()
