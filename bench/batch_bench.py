"""What the corvantide_batch package adds to a batch, and how fast a store loads.

10,000 AC cases of an RC low-pass on ngspice, for each worker count asked for,
three ways side by side in one run, in rounds that alternate the order
(native, package, scalars; then scalars, package, native; ...):
- native:  the compiled runner alone (``_native.NativeBatch``: every case
  submitted, then ``wait`` until all are back), results dropped as they come;
- package: ``Batch.run`` with its checks, resume keys, store commits (vectors
  included) and progress counting, into a fresh store each round;
- scalars: the same with ``store_vectors=False`` (only the .meas result stored).
The workers are started before the clock runs. Per way: the median rate, the
median of the per-round ratios of its time to the native run's time in the
same round, and the host process's CPU time (every thread of it, the core's
included) per case; the package's own share is its CPU per case minus the
native run's. Then the time to load one package store of all the cases into
a pandas DataFrame, without and with the vectors (one numpy array per vector
and case), median of the rounds. Last, the store alone: the cases of one
native run, kept as the ``CaseResult`` objects ``Batch.run`` makes of them,
committed to a fresh store in groups of 256 (a full group of a busy batch),
with and without vectors; median host CPU per case of the rounds.

    python bench/batch_bench.py [--cases 10000] [--rounds 5] [--workers 1,2] [--points-per-decade 10]
                                [--store-only]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import tempfile
import time
from dataclasses import dataclass

import corvantide_batch as cb
import pandas  # noqa: F401  (imported before the clock runs on the load)
from corvantide_batch import _native
from corvantide_batch.batch import _worker_executable
from corvantide_batch.results import CaseResult

NETLIST = """rc low-pass
.param r=1k c=100n
V1 in 0 dc 0 ac 1
R1 in out {{r}}
C1 out 0 {{c}}
.ac dec {points} 10 10meg
.meas ac f3db when vdb(out)=-3.0103
.end
"""

WAYS = ("native", "package", "scalars")


@dataclass
class Timing:
    wall_seconds: float
    cpu_seconds: float  # the host process, all its threads


class Clock:
    def __enter__(self) -> Clock:
        self.wall = time.perf_counter()
        self.cpu = time.process_time()
        return self

    def __exit__(self, *exc: object) -> None:
        self.timing = Timing(time.perf_counter() - self.wall, time.process_time() - self.cpu)


def native_run(netlist: pathlib.Path, work: pathlib.Path, cases: list[dict[str, float]], workers: int) -> Timing:
    with _native.NativeBatch("ngspice", str(netlist), workers=workers, work_dir=str(work),
                             worker_executable=_worker_executable()) as native:
        native.start()
        with Clock() as clock:
            native.submit(cases)
            remaining = len(cases)
            while remaining:
                finished = native.wait(0.05)
                failed = [case for case in finished if case.status != 0]
                assert not failed, failed[0].message
                remaining -= len(finished)
        return clock.timing


def package_run(netlist: pathlib.Path, work: pathlib.Path, cases: list[dict[str, float]], workers: int,
                store: pathlib.Path, store_vectors: bool) -> Timing:
    with cb.Batch(netlist, workers=workers, work_dir=work, store=store, progress=False,
                  store_vectors=store_vectors) as batch:
        batch.start()
        with Clock() as clock:
            results = batch.run(cases)
        assert results.ok and len(results) == len(cases)
        return clock.timing


def bench_workers(root: pathlib.Path, netlist: pathlib.Path, cases: list[dict[str, float]], workers: int,
                  rounds: int) -> pathlib.Path:
    """Runs the rounds for one worker count and prints them; returns a package store."""
    timings: dict[str, list[Timing]] = {way: [] for way in WAYS}
    count = len(cases)
    for number in range(rounds):
        order = WAYS if number % 2 == 0 else tuple(reversed(WAYS))
        for way in order:
            work = root / f"w{workers}-{way}{number}"
            if way == "native":
                timing = native_run(netlist, work, cases, workers)
            else:
                timing = package_run(netlist, work, cases, workers, root / f"w{workers}-{way}{number}.sqlite",
                                     store_vectors=way == "package")
            timings[way].append(timing)
        print(f"  W={workers} round {number} ({'/'.join(order)}): " + ", ".join(
            f"{way} {count / values[-1].wall_seconds:.0f} cases/s" for way, values in timings.items())
            + f"; load {os.getloadavg()[0]:.1f}", flush=True)
    native_wall = [timing.wall_seconds for timing in timings["native"]]
    native_cpu = statistics.median(timing.cpu_seconds for timing in timings["native"]) / count
    print(f"W={workers}, {count} cases, {rounds} rounds (medians):")
    for way, values in timings.items():
        rate = count / statistics.median(timing.wall_seconds for timing in values)
        ratios = [timing.wall_seconds / native for timing, native in zip(values, native_wall)]
        cpu = statistics.median(timing.cpu_seconds for timing in values) / count
        print(f"  {way:8s} {rate:6.0f} cases/s  time / native {statistics.median(ratios):.3f}"
              f" (rounds {min(ratios):.3f}..{max(ratios):.3f})  host CPU {cpu * 1e6:6.1f} us/case"
              + (f" ({(cpu - native_cpu) * 1e6:+.1f} over native)" if way != "native" else ""), flush=True)
    return root / f"w{workers}-package0.sqlite"


def bench_load(store: pathlib.Path, rounds: int) -> None:
    seconds: dict[bool, list[float]] = {False: [], True: []}
    for _ in range(rounds):
        for vectors in (False, True):
            with cb.open_store(store) as opened:
                began = time.perf_counter()
                table = opened.to_pandas(vectors=vectors)
                seconds[vectors].append(time.perf_counter() - began)
    size_mb = (store.stat().st_size + sum(path.stat().st_size for path in store.parent.glob(store.name + "-*"))) / 1e6
    print(f"load {len(table)} cases ({size_mb:.0f} MB store), median of {rounds}: to_pandas()"
          f" {statistics.median(seconds[False]):.3f} s, to_pandas(vectors=True) {statistics.median(seconds[True]):.3f} s"
          f" ({table.shape[1]} columns)")


def native_results(netlist: pathlib.Path, work: pathlib.Path, cases: list[dict[str, float]]) -> list[CaseResult]:
    """The cases run once on the compiled runner, as ``Batch.run`` hands them to its store."""
    results: list[CaseResult] = []
    with _native.NativeBatch("ngspice", str(netlist), workers=2, work_dir=str(work),
                             worker_executable=_worker_executable()) as native:
        native.start()
        native.submit(cases)
        while len(results) < len(cases):
            for case in native.wait(0.05):
                assert case.status == 0, case.message
                results.append(CaseResult.from_native(case, case.index, cases[case.index], f"key-{case.index}"))
    results.sort(key=lambda case: case.index)
    return results


def bench_store_write(root: pathlib.Path, netlist: pathlib.Path, cases: list[dict[str, float]], rounds: int) -> None:
    results = native_results(netlist, root / "store-write", cases)
    scalars_only = [CaseResult(index=case.index, status=case.status, status_text=case.status_text,
                               message=case.message, parameters=case.parameters, elapsed_seconds=case.elapsed_seconds,
                               scalars=case.scalars, key=case.key) for case in results]
    group = 256
    cpu: dict[str, list[float]] = {"vectors": [], "scalars": []}
    for number in range(rounds):
        for way, stored in (("vectors", results), ("scalars", scalars_only)):
            with cb.Store(root / f"write-{way}{number}.sqlite") as store:
                batch_id = store.begin_batch(netlist_path=str(netlist), netlist_sha256="", simulator="ngspice",
                                             simulator_version="", meta={}, keys=[case.key for case in stored],
                                             corners=None)
                with Clock() as clock:
                    for start in range(0, len(stored), group):
                        store.commit(batch_id, stored[start:start + group])
                    store.finish_batch()
                cpu[way].append(clock.timing.cpu_seconds)
    count = len(results)
    print(f"store write of {count} cases in groups of {group}, median of {rounds}: with vectors"
          f" {statistics.median(cpu['vectors']) / count * 1e6:.1f} us/case, scalars only"
          f" {statistics.median(cpu['scalars']) / count * 1e6:.1f} us/case (host CPU)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", default="1,2", help="worker counts, comma-separated")
    parser.add_argument("--points-per-decade", type=int, default=10)
    parser.add_argument("--store-only", action="store_true", help="only the store write bench")
    args = parser.parse_args()
    cases = list(cb.grid(r=[1e3 + i for i in range(args.cases)], c=[100e-9]))
    print(f"{args.cases} cases, {6 * args.points_per_decade + 1}-point AC; load {os.getloadavg()[0]:.1f}"
          f" on {os.cpu_count()} CPUs", flush=True)
    with tempfile.TemporaryDirectory(prefix="corvantide-batch-bench-") as folder:
        root = pathlib.Path(folder)
        netlist = root / "rc.cir"
        netlist.write_text(NETLIST.format(points=args.points_per_decade))
        if not args.store_only:
            store = None
            for workers in (int(text) for text in args.workers.split(",")):
                store = bench_workers(root, netlist, cases, workers, args.rounds)
            assert store is not None
            bench_load(store, args.rounds)
        bench_store_write(root, netlist, cases, args.rounds)


if __name__ == "__main__":
    main()
