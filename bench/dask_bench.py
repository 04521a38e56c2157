"""Throughput of a batch through the Dask path against the same batch run locally.

10,000 AC cases of an RC low-pass on ngspice, side by side in one run:
- local: ``Batch(workers=2).run(cases)``, two simulator slots in this process;
- dask:  ``Batch.run(cases, client=client)`` on a ``LocalCluster`` of two worker
  processes with one thread (one slot) each, scheduler and workers on 127.0.0.1.
Each repetition runs both (alternating which goes first) into fresh stores; the
slots are started before the clock runs on both paths (the Dask workers keep
theirs between batches). Prints cases/s per repetition, the medians and their ratio,
and the median of each repetition's own ratio (the two runs of a repetition follow
each other, so on a machine shared with other work that figure is the steadier one).
CPU per case is split into this process (client, and the LocalCluster's scheduler),
the Dask worker processes and their nannies, and the simulators.

    python bench/dask_bench.py [--cases 10000] [--repetitions 5]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

import corvantide_batch as cb
import distributed
import psutil

NETLIST = """rc low-pass
.param r=1k c=100n
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac dec 10 10 10meg
.end
"""


PARTS = ("client", "dask", "simulators")


def tree_cpu_seconds() -> dict[str, float]:
    """CPU time of this process and of the processes under it, by part: the Dask
    workers and nannies (Python processes), the simulators (every other process)."""
    me = psutil.Process()
    total = dict.fromkeys(PARTS, 0.0)
    total["client"] = sum(me.cpu_times()[:2])
    for child in me.children(recursive=True):
        try:
            part = "dask" if child.name().startswith("python") else "simulators"
            total[part] += sum(child.cpu_times()[:2])
        except psutil.Error:
            pass
    return total


def timed_run(batch: cb.Batch, cases: list[dict[str, float]],
              client: distributed.Client | None) -> tuple[float, dict[str, float]]:
    """(cases per second, CPU microseconds per case by part of the process tree)."""
    cpu_before = tree_cpu_seconds()
    began = time.perf_counter()
    results = batch.run(cases, client=client, progress=False)
    seconds = time.perf_counter() - began
    cpu_after = tree_cpu_seconds()
    if len(results) != len(cases) or not results.ok:
        raise SystemExit(f"batch failed: {len(results.failed)} failed cases, first: {results.failed[:1]}")
    return len(cases) / seconds, {part: (cpu_after[part] - cpu_before[part]) / len(cases) * 1e6 for part in PARTS}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    cases = [{"r": 1000.0 + 0.1 * i, "c": 100e-9} for i in range(args.cases)]
    warm_up = cases[: max(1, args.cases // 10)]
    rates: dict[str, list[float]] = {"local": [], "dask": []}
    cpu_per_case: dict[str, list[float]] = {"local": [], "dask": []}
    with tempfile.TemporaryDirectory(prefix="corvantide_dask_bench_") as folder, \
            distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                     dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        root = pathlib.Path(folder)
        netlist = root / "rc.cir"
        netlist.write_text(NETLIST)

        def run(kind: str, repetition: int, record: bool) -> None:
            workers = 2 if kind == "local" else 1
            store = root / f"{kind}-{repetition}-{record}.sqlite"
            with cb.Batch(netlist, workers=workers, work_dir=root / "work", store=store, progress=False) as batch:
                batch.start()
                rate, cpu_us = timed_run(batch, cases if record else warm_up, client if kind == "dask" else None)
            if record:
                rates[kind].append(rate)
                cpu_per_case[kind].append(sum(cpu_us.values()))
                parts = ", ".join(f"{part} {cpu_us[part]:.0f}" for part in PARTS)
                print(f"  repetition {repetition} {kind:5s}: {rate:8.0f} cases/s, {sum(cpu_us.values()):5.0f} us CPU"
                      f" per case ({parts})", flush=True)

        run("local", 0, record=False)
        run("dask", 0, record=False)
        for repetition in range(1, args.repetitions + 1):
            order = ("local", "dask") if repetition % 2 else ("dask", "local")
            for kind in order:
                run(kind, repetition, record=True)
    local = statistics.median(rates["local"])
    dask = statistics.median(rates["dask"])
    paired = statistics.median(there / here for here, there in zip(rates["local"], rates["dask"]))
    print(f"{args.cases} RC AC cases, medians over {args.repetitions} repetitions: local (2 slots) "
          f"{local:.0f} cases/s, dask (2 workers x 1 slot) {dask:.0f} cases/s, ratio {dask / local:.2f} "
          f"(median of the repetitions' ratios {paired:.2f}); "
          f"CPU per case (all processes) local {statistics.median(cpu_per_case['local']):.0f} us, "
          f"dask {statistics.median(cpu_per_case['dask']):.0f} us; load average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
