"""What a case costs when the ngspice worker runs it in a process of its own,
forked from the worker's loaded circuit, against `ngspice -b` of the same deck.

Decks (each on 1 worker, seeded cases so that every case differs):
- rc_control: an RC low-pass testbench whose control section runs `ac` and
  two `meas` (every case forks from the loaded circuit and rebuilds it);
- ota: the sky130 five-transistor OTA of examples/sky130_ota, tt_mm, no
  control section (the worker keeps one process that re-sources it);
- ota_control: the same OTA with its analysis and measures in a control
  section (every case forks from the loaded PDK circuit).

Per deck and setting: the first case (start-up and first load), the median
per-case time of the following cases (the batch's wall time over them, per
case, median of the rounds), and `ngspice -b` per case (median of a few runs,
one at a time). Settings: plain, and GLIBC_TUNABLES=glibc.malloc.hugetlb=1
(transparent huge pages for malloc, which makes fork copy fewer page tables).

    .venv/bin/python bench/case_process_bench.py [--cases 60] [--rounds 3] [--decks rc_control,ota,ota_control]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import corvantide_batch as cb

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "tools" / "pdk"))

from pdk_models import PdkUnavailable, models  # noqa: E402

RC_CONTROL = """rc testbench with a control section
.param r=1k
V1 in 0 dc 0 ac 1
R1 in out {r*agauss(1, 0.1, 1)}
C1 out 0 1n
.control
ac dec 20 1 1e9
meas ac f3 when vdb(out)=-3.0103
meas ac ph find vp(out) at=1e5
.endc
.end
"""

OTA_CONTROL_TAIL = """.control
ac dec 10 1 1g
meas ac gain_db find vdb(out) at=10
meas ac ugbw_hz when vdb(out)=0
.endc
.end
"""


def decks(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    made = {}
    (folder / "rc").mkdir()
    rc = folder / "rc" / "rc_control.cir"
    rc.write_text(RC_CONTROL)
    made["rc_control"] = rc
    try:
        sky130 = models("sky130")
    except PdkUnavailable as error:
        print(f"sky130 decks skipped: {error}")
        return made
    template = (REPO / "examples" / "sky130_ota" / "ota.cir.template").read_text()
    ota_text = template.replace("@SKY130_LIBRARY@", str(sky130.library))
    shutil.copy(sky130.folder / "sky130_fd_pr" / "combined_models" / "spinit", folder / ".spiceinit")
    ota = folder / "ota.cir"
    ota.write_text(ota_text)
    made["ota"] = ota
    body = ota_text[:ota_text.index(".ac dec")]
    control = folder / "ota_control.cir"
    control.write_text(body + OTA_CONTROL_TAIL)
    made["ota_control"] = control
    return made


def batch_times(netlist: pathlib.Path, count: int, folder: pathlib.Path, seed0: int) -> tuple[float, float]:
    """Seconds of the first case and per case of the count after it."""
    store = folder / f"{netlist.stem}-{seed0}.sqlite"
    with cb.Batch(netlist, workers=1, store=store, work_dir=folder / "runs", progress=False,
                  store_vectors=False) as batch:
        began = time.perf_counter()
        first = list(batch.run([{"seed": seed0}], resume=False))
        first_s = time.perf_counter() - began
        began = time.perf_counter()
        rest = list(batch.run([{"seed": seed0 + 1 + k} for k in range(count)], resume=False))
        per_case = (time.perf_counter() - began) / count
    bad = [r.message for r in first + rest if not r.ok]
    if bad:
        raise RuntimeError(f"{netlist.name}: {len(bad)} cases failed, e.g. {bad[0][:300]}")
    cb.remove_store(store)
    return first_s, per_case


def batch_mode_seconds(netlist: pathlib.Path, runs: int) -> float:
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        subprocess.run(["ngspice", "-b", netlist.name], cwd=netlist.parent, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--decks", default="rc_control,ota,ota_control")
    args = parser.parse_args()
    wanted = args.decks.split(",")
    with tempfile.TemporaryDirectory(prefix="corvantide-case-bench-") as temp:
        folder = pathlib.Path(temp)
        made = decks(folder)
        print(f"{'deck':<12} {'setting':<8} {'first case s':>13} {'per case ms':>12} {'(rounds)':>18}"
              f" {'ngspice -b ms':>14} {'ratio':>7}", flush=True)
        for name in wanted:
            if name not in made:
                continue
            netlist = made[name]
            batch_ms = 1000 * batch_mode_seconds(netlist, 3 if name.startswith("ota") else 10)
            for setting, tunables in (("plain", None), ("hugetlb", "glibc.malloc.hugetlb=1")):
                if tunables is None:
                    os.environ.pop("GLIBC_TUNABLES", None)
                else:
                    os.environ["GLIBC_TUNABLES"] = tunables
                firsts, per_cases = [], []
                for number in range(args.rounds):
                    first_s, per_case = batch_times(netlist, args.cases, folder, 1000 * number + 1)
                    firsts.append(first_s)
                    per_cases.append(per_case * 1000)
                per_case_ms = statistics.median(per_cases)
                print(f"{name:<12} {setting:<8} {statistics.median(firsts):13.2f} {per_case_ms:12.2f}"
                      f" {f'({min(per_cases):.2f}..{max(per_cases):.2f})':>18} {batch_ms:14.1f}"
                      f" {batch_ms / per_case_ms:7.1f}", flush=True)
        os.environ.pop("GLIBC_TUNABLES", None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
