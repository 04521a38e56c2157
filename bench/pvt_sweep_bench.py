"""A sky130 PVT sweep as a whole `corvantide run`, against `ngspice -b` of the same decks.

The five-transistor OTA of examples/sky130_ota (its `.lib` line on `tt`, the supply a
parameter) over 5 corner sections x 3 temperatures x 3 supplies = 45 cases, one each:

    corvantide run ota.cir -p lib=tt,ss,ff,sf,fs -p temp=-40,27,125 -p vsupply=1.62,1.8,1.98 --workers 2

against the 45 decks written out (`.lib` on the case's section, `.temp`, the supply's
value), `ngspice -b` 2 at a time. Batch mode measures only with an output line, so the netlist has
`.print ac vdb(out)` for both. Both in one folder with the PDK's init file as
`.spiceinit`, rounds alternating; the measures (gain at 10 Hz, unity-gain frequency) of
every case are compared between the two.

    .venv/bin/python bench/pvt_sweep_bench.py [--rounds 2] [--workers 2]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import corvantide_batch as cb

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "tools" / "pdk"))

from pdk_models import models  # noqa: E402

SECTIONS = ["tt", "ss", "ff", "sf", "fs"]
TEMPERATURES = [-40, 27, 125]
SUPPLIES = [1.62, 1.8, 1.98]
MEASURES = ("gain_db", "ugbw_hz")


def ota_netlist(library: pathlib.Path) -> str:
    text = (REPO / "examples" / "sky130_ota" / "ota.cir.template").read_text()
    text = text.replace("@SKY130_LIBRARY@", str(library)).replace(" tt_mm\n", " tt\n", 1)
    text = text.replace("vdd vdd 0 1.8\n", ".param vsupply=1.8\nvdd vdd 0 {vsupply}\n", 1)
    return text.replace(".meas ac gain_db", ".print ac vdb(out)\n.meas ac gain_db", 1)


def corner_deck(text: str, section: str, temperature: float, supply: float) -> str:
    text = text.replace(" tt\n", f" {section}\n", 1).replace(".param vsupply=1.8\n", f".param vsupply={supply}\n", 1)
    return text.replace(".end\n", f".temp {temperature}\n.end\n")


def run_product(folder: pathlib.Path, workers: int) -> tuple[float, dict]:
    work = folder / "work"
    shutil.rmtree(work, ignore_errors=True)
    command = [str(REPO / ".venv" / "bin" / "corvantide"), "run", "ota.cir",
               "-p", "lib=" + ",".join(SECTIONS), "-p", "temp=" + ",".join(map(str, TEMPERATURES)),
               "-p", "vsupply=" + ",".join(map(str, SUPPLIES)), "--workers", str(workers),
               "--timeout", "900", "--no-resume", "--no-progress", "--no-vectors", "--work-dir", str(work)]
    begin = time.perf_counter()
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
    seconds = time.perf_counter() - begin
    if done.returncode != 0:
        raise SystemExit(f"corvantide run failed ({done.returncode}): {done.stdout[-2000:]}{done.stderr[-2000:]}")
    with cb.open_store(work / "ota.sqlite") as store:
        values = {}
        for case in store.cases(vectors=False):
            p = case.parameters
            values[(p["lib"], float(p["temp"]), float(p["vsupply"]))] = tuple(case.scalars[m] for m in MEASURES)
    return seconds, values


def ngspice_b(folder: pathlib.Path, name: str) -> tuple:
    # Measures printed in full, as the workers read them, so that they compare exactly.
    done = subprocess.run(["ngspice", "-b", name], cwd=folder, capture_output=True, text=True,
                          env={**os.environ, "NGSPICE_MEAS_PRECISION": "16"})
    if done.returncode != 0:
        raise SystemExit(f"ngspice -b {name} failed: {done.stdout[-2000:]}")
    found = dict(re.findall(r"^\s*(\w+)\s*=\s*([-+0-9.eE]+)", done.stdout, re.MULTILINE))
    return tuple(float(found[m]) for m in MEASURES)


def run_floor(folder: pathlib.Path, text: str, workers: int) -> tuple[float, dict]:
    corners = list(itertools.product(SECTIONS, TEMPERATURES, SUPPLIES))
    names = []
    for i, (section, temperature, supply) in enumerate(corners):
        name = f"deck{i:02d}.cir"
        (folder / name).write_text(corner_deck(text, section, temperature, supply))
        names.append(name)
    begin = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        measured = list(pool.map(lambda name: ngspice_b(folder, name), names))
    seconds = time.perf_counter() - begin
    return seconds, {(s, float(t), float(v)): m for (s, t, v), m in zip(corners, measured)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    sky130 = models("sky130")
    with tempfile.TemporaryDirectory(prefix="pvt-bench-") as tmp:
        folder = pathlib.Path(tmp)
        shutil.copy(sky130.folder / "sky130_fd_pr" / "combined_models" / "spinit", folder / ".spiceinit")
        text = ota_netlist(sky130.library)
        (folder / "ota.cir").write_text(text)
        product_s, floor_s = [], []
        for round_number in range(args.rounds):
            seconds, product = run_product(folder, args.workers)
            product_s.append(seconds)
            seconds, floor = run_floor(folder, text, args.workers)
            floor_s.append(seconds)
            differing = [key for key in floor if product.get(key) != floor[key]]
            print(f"round {round_number + 1}: corvantide run {product_s[-1]:.1f} s, ngspice -b x45 "
                  f"{floor_s[-1]:.1f} s, ratio {floor_s[-1] / product_s[-1]:.2f}x, "
                  f"measures differing: {len(differing)} of {len(floor)}", flush=True)
            for key in differing[:5]:
                print(f"  {key}: corvantide {product.get(key)} ngspice -b {floor[key]}")
        print(f"median: corvantide run {statistics.median(product_s):.1f} s, ngspice -b x45 "
              f"{statistics.median(floor_s):.1f} s, ratio "
              f"{statistics.median(floor_s) / statistics.median(product_s):.2f}x (workers {args.workers}, "
              f"CPUs {os.cpu_count()})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
