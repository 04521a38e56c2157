"""RC AC cases per second: PySpice on the ngspice shared library against the
persistent ngspice workers of corvantide_batch, side by side in one run.

The workload is the C++ worker bench's RC AC (1 kOhm, 1 pF, 81 points from
1 MHz to 10 GHz), one resistance per case. PySpice is driven as its users
drive it: NgSpiceShared.new_instance() once per process, then per case
load_circuit(text), run(), plot() of the last plot (every vector, as numpy
arrays), destroy() and remove_circuit(). W = 1 is one process; W = 2 is two
processes (multiprocessing), each with its own library. corvantide_batch
runs the same netlist file with .param r per case through NativeBatch,
W slots, every vector returned. Each round runs every way (order shuffled
per round); medians over the rounds, ratios paired per round.

PySpice is a peer measured for comparison only: it lives in a bench-only
venv (local/bench-venv), never in the project's requirements.

    local/bench-venv/bin/python bench/pyspice_compare.py [--cases 2000] [--rounds 5]
        [--native-path DIR] [--worker PATH]

--native-path is put first on sys.path to find corvantide_batch._native (a
build folder holding corvantide_batch/_native*.so); --worker is the
corvantide-ngspice-worker executable matching that module.
"""

from __future__ import annotations

import argparse
import logging
import multiprocessing
import os
import random
import statistics
import sys
import tempfile
import time

os.environ.setdefault("NGSPICE_LIBRARY_PATH", "/usr/lib/x86_64-linux-gnu/libngspice.so.0")

NETLIST = """rc ac
.param r=1k
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 1p
.ac dec 20 1e6 1e10
.end
"""

POINTS = 81


def resistance(i: int) -> float:
    return 1000.0 + i


def netlist_for(r: float) -> str:
    return NETLIST.replace(".param r=1k", f".param r={r!r}")


# ---- PySpice, one library per process ---------------------------------------

_ngspice = None


def _pyspice_init() -> None:
    global _ngspice
    logging.disable(logging.WARNING)  # PySpice logs every line ngspice prints
    from PySpice.Spice.NgSpice.Shared import NgSpiceShared

    _ngspice = NgSpiceShared.new_instance()
    _pyspice_case(0)  # warm up


def _pyspice_case(i: int) -> int:
    ngspice = _ngspice
    ngspice.load_circuit(netlist_for(resistance(i)))
    ngspice.run()
    plot = ngspice.plot(simulation=None, plot_name=ngspice.last_plot)
    vectors = {name: vector.to_waveform() for name, vector in plot.items()}
    points = len(vectors["out"])
    ngspice.destroy()
    ngspice.remove_circuit()
    return points


def _pyspice_chunk(indices: list[int]) -> int:
    bad = 0
    for i in indices:
        if _pyspice_case(i) != POINTS:
            bad += 1
    return bad


class PySpiceWay:
    def __init__(self, workers: int) -> None:
        self.workers = workers
        if workers == 1:
            _pyspice_init()
            self.pool = None
        else:
            context = multiprocessing.get_context("spawn")
            self.pool = context.Pool(workers, initializer=_pyspice_init)
            self.pool.map(_pyspice_chunk, [[0]] * workers)

    def run(self, cases: int) -> tuple[float, int]:
        indices = list(range(cases))
        begin = time.perf_counter()
        if self.pool is None:
            bad = _pyspice_chunk(indices)
        else:
            chunks = [indices[w :: self.workers] for w in range(self.workers)]
            bad = sum(self.pool.map(_pyspice_chunk, chunks))
        return cases / (time.perf_counter() - begin), bad

    def close(self) -> None:
        if self.pool is not None:
            self.pool.close()
            self.pool.join()


# ---- corvantide_batch ---------------------------------------------------------


class NativeWay:
    def __init__(self, workers: int, netlist_path: str, work_dir: str, worker: str) -> None:
        from corvantide_batch._native import NativeBatch

        self.batch = NativeBatch(
            "ngspice",
            netlist_path,
            workers=workers,
            work_dir=work_dir,
            timeout_seconds=60,
            worker_executable=worker,
        )
        self.batch.start()
        self.run(workers * 10)  # warm up

    def run(self, cases: int) -> tuple[float, int]:
        begin = time.perf_counter()
        self.batch.submit([{"r": resistance(i)} for i in range(cases)])
        got = 0
        bad = 0
        while got < cases:
            for result in self.batch.wait(5.0):
                got += 1
                if result.status != 0 or len(result.plots[0].vectors["out"]) != POINTS:
                    bad += 1
        while self.batch.running:  # the batch ends just after its last result
            self.batch.wait(0.001)
        return cases / (time.perf_counter() - begin), bad

    def close(self) -> None:
        self.batch.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--native-path", default="")
    parser.add_argument("--worker", default=os.environ.get("CORVANTIDE_NGSPICE_WORKER", ""))
    args = parser.parse_args()
    if args.native_path:
        sys.path.insert(0, args.native_path)
    try:
        import corvantide_batch._native  # noqa: F401

        have_native = True
    except ImportError as error:
        print(f"corvantide_batch._native not importable ({error}): PySpice only")
        have_native = False

    shuffle = random.Random(12345)
    with tempfile.TemporaryDirectory(prefix="corvantide-pyspice-") as temp:
        netlist_path = os.path.join(temp, "rc_ac.cir")
        with open(netlist_path, "w", encoding="ascii") as file:
            file.write(NETLIST)
        print(f"RC AC, {POINTS} points, {args.cases} cases a way and round, {args.rounds} rounds")
        print(f"{'W':>2} {'pyspice_cps':>12} {'corvantide_cps':>15} {'corvantide/pyspice':>19} {'failures':>9}")
        for workers in (1, 2):
            ways = {"pyspice": PySpiceWay(workers)}
            if have_native:
                ways["corvantide"] = NativeWay(workers, netlist_path, os.path.join(temp, f"w{workers}"), args.worker)
            rates: dict[str, list[float]] = {name: [] for name in ways}
            ratios: list[float] = []
            failures = 0
            for _ in range(args.rounds):
                order = list(ways)
                shuffle.shuffle(order)
                this_round = {}
                for name in order:
                    rate, bad = ways[name].run(args.cases)
                    this_round[name] = rate
                    rates[name].append(rate)
                    failures += bad
                if have_native:
                    ratios.append(this_round["corvantide"] / this_round["pyspice"])
            for way in ways.values():
                way.close()
            native = f"{statistics.median(rates['corvantide']):15.1f}" if have_native else f"{'-':>15}"
            ratio = f"{statistics.median(ratios):19.2f}" if have_native else f"{'-':>19}"
            print(f"{workers:>2} {statistics.median(rates['pyspice']):12.1f} {native} {ratio} {failures:>9}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
