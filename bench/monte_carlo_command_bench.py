"""A seeded sky130 OTA Monte Carlo as one whole `corvantide run`, first loads included,
against `ngspice -b` of the same cases.

The OTA of bench/pdk_bench.py (`.lib ... mc`: global process variation, an AC analysis,
two `.meas`), N cases drawn with a load capacitance each and a seed each:

    corvantide run ota.cir --monte-carlo 200 --seed 7 --dist cl=normal:1p:0.05p --workers 2

timed from the command's start to its end (start-up, the workers' first loads, every case,
the store). The floor is `ngspice -b` of the first --reference cases, each deck with its
case's load and `.option seed=N` written in, 2 at a time; its wall time is scaled to N
cases. Both in one folder with the PDK's init file as `.spiceinit`, rounds alternating; the
reference cases' measures must equal those of the command (ngspice -b prints them in full,
NGSPICE_MEAS_PRECISION=16, as the workers read them).

    .venv/bin/python bench/monte_carlo_command_bench.py [--cases 200] [--reference 20] [--rounds 2]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import corvantide_batch as cb
from corvantide_batch.case_keys import case_seeds

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "tools" / "pdk"))

from pdk_bench import OTA, with_case  # noqa: E402
from pdk_models import models  # noqa: E402
from pvt_sweep_bench import MEASURES, ngspice_b  # noqa: E402

SEED = 7


def run_command(folder: pathlib.Path, cases: int, workers: int) -> tuple[float, list[tuple[dict, tuple]]]:
    work = folder / "work"
    shutil.rmtree(work, ignore_errors=True)
    command = [str(REPO / ".venv" / "bin" / "corvantide"), "run", "ota.cir", "--monte-carlo", str(cases),
               "--seed", str(SEED), "--dist", "cl=normal:1p:0.05p", "--workers", str(workers),
               "--no-resume", "--no-progress", "--no-vectors", "--work-dir", str(work)]
    begin = time.perf_counter()
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
    seconds = time.perf_counter() - begin
    if done.returncode != 0:
        raise SystemExit(f"corvantide run failed ({done.returncode}): {done.stdout[-2000:]}{done.stderr[-2000:]}")
    with cb.open_store(work / "ota.sqlite") as store:
        stored = sorted(store.cases(vectors=False), key=lambda case: case.index)
        parameters = [dict(case.parameters) for case in stored]
        seeds = case_seeds(SEED, parameters)
        rows = []
        for case, values, seed in zip(stored, parameters, seeds):
            values.setdefault("seed", seed)
            rows.append((values, tuple(case.scalars[m] for m in MEASURES)))
    return seconds, rows


def run_floor(folder: pathlib.Path, text: str, cases: list[dict], workers: int) -> tuple[float, list[tuple]]:
    names = []
    for i, case in enumerate(cases):
        name = f"case{i:03d}.cir"
        (folder / name).write_text(with_case(text, case))
        names.append(name)
    begin = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        measured = list(pool.map(lambda name: ngspice_b(folder, name), names))
    return time.perf_counter() - begin, measured


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--reference", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    sky130 = models("sky130")
    with tempfile.TemporaryDirectory(prefix="mc-command-bench-") as tmp:
        folder = pathlib.Path(tmp)
        shutil.copy(sky130.folder / "sky130_fd_pr" / "combined_models" / "spinit", folder / ".spiceinit")
        # Batch mode measures only with an output line: the same netlist for both.
        text = OTA.format(lib=sky130.library).replace(".meas ac gain_db", ".print ac vdb(out)\n.meas ac gain_db", 1)
        (folder / "ota.cir").write_text(text)
        command_s, floor_s = [], []
        for round_number in range(args.rounds):
            seconds, rows = run_command(folder, args.cases, args.workers)
            command_s.append(seconds)
            reference = rows[:args.reference]
            seconds, measured = run_floor(folder, text, [values for values, _ in reference], args.workers)
            floor_s.append(seconds * args.cases / len(reference))
            differing = sum(1 for (_, product), printed in zip(reference, measured) if product != printed)
            print(f"round {round_number + 1}: corvantide run of {args.cases} cases {command_s[-1]:.1f} s; "
                  f"ngspice -b of {len(reference)} cases {seconds:.1f} s, {floor_s[-1]:.0f} s for {args.cases}; "
                  f"ratio {floor_s[-1] / command_s[-1]:.1f}x; measures differing: {differing} of "
                  f"{len(reference)}", flush=True)
        print(f"median: corvantide run {statistics.median(command_s):.1f} s, ngspice -b "
              f"{statistics.median(floor_s):.0f} s for {args.cases} cases, ratio "
              f"{statistics.median(floor_s) / statistics.median(command_s):.1f}x "
              f"(workers {args.workers}, CPUs {os.cpu_count()})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
