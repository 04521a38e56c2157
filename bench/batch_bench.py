"""What the corvantide_batch package adds to a batch, and how fast a store loads.

10,000 AC cases of an RC low-pass on ngspice (two worker slots), side by side in
one run, alternating which goes first:
- native:  the compiled runner alone (``_native.NativeBatch``: submit, then wait
  until every case is back), results dropped as they come;
- package: ``Batch.run`` with its checks, resume keys, store commits (vectors
  included) and progress counting;
- scalars: the same with ``store_vectors=False`` (only the .meas result stored).
Then the time to load the package run's store into a pandas DataFrame, without
and with the vectors (one numpy array per vector and case).

    python bench/batch_bench.py [--cases 10000] [--repetitions 3] [--points-per-decade 10]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import tempfile
import time

import corvantide_batch as cb
import pandas  # noqa: F401  (imported before the clock runs on the load)
from corvantide_batch import _native
from corvantide_batch.batch import _worker_executable

NETLIST = """rc low-pass
.param r=1k c=100n
V1 in 0 dc 0 ac 1
R1 in out {{r}}
C1 out 0 {{c}}
.ac dec {points} 10 10meg
.meas ac f3db when vdb(out)=-3.0103
.end
"""


def native_run(netlist: pathlib.Path, work: pathlib.Path, cases: list[dict[str, float]], workers: int) -> float:
    with _native.NativeBatch("ngspice", str(netlist), workers=workers, work_dir=str(work),
                             worker_executable=_worker_executable()) as native:
        native.start()
        began = time.perf_counter()
        native.submit(cases)
        remaining = len(cases)
        while remaining:
            finished = native.wait(0.05)
            failed = [case for case in finished if case.status != 0]
            assert not failed, failed[0].message
            remaining -= len(finished)
        return time.perf_counter() - began


def package_run(netlist: pathlib.Path, work: pathlib.Path, cases: list[dict[str, float]], workers: int,
                store: pathlib.Path, store_vectors: bool = True) -> float:
    with cb.Batch(netlist, workers=workers, work_dir=work, store=store, progress=False,
                  store_vectors=store_vectors) as batch:
        batch.start()
        began = time.perf_counter()
        results = batch.run(cases)
        seconds = time.perf_counter() - began
        assert results.ok and len(results) == len(cases)
        return seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--points-per-decade", type=int, default=10)
    args = parser.parse_args()
    cases = list(cb.grid(r=[1e3 + i for i in range(args.cases)], c=[100e-9]))
    with tempfile.TemporaryDirectory(prefix="corvantide-batch-bench-") as folder:
        root = pathlib.Path(folder)
        netlist = root / "rc.cir"
        netlist.write_text(NETLIST.format(points=args.points_per_decade))
        seconds: dict[str, list[float]] = {"native": [], "package": [], "scalars": []}
        store = root / "none.sqlite"
        for repetition in range(args.repetitions):
            store = root / f"run{repetition}.sqlite"
            order = list(seconds) if repetition % 2 == 0 else list(reversed(seconds))
            for which in order:
                work = root / f"{which}{repetition}"
                if which == "native":
                    seconds[which].append(native_run(netlist, work, cases, args.workers))
                else:
                    seconds[which].append(package_run(netlist, work, cases, args.workers,
                                                      store if which == "package" else root / f"s{repetition}.sqlite",
                                                      store_vectors=which == "package"))
            print(f"repetition {repetition}: " + ", ".join(
                f"{which} {args.cases / values[-1]:.0f} cases/s" for which, values in seconds.items()), flush=True)
        medians = {which: statistics.median(values) for which, values in seconds.items()}
        print("median: " + ", ".join(f"{which} {value:.2f} s" for which, value in medians.items())
              + f"; package / native {medians['package'] / medians['native']:.3f},"
              f" scalars / native {medians['scalars'] / medians['native']:.3f}")
        with cb.open_store(store) as opened:
            began = time.perf_counter()
            table = opened.to_pandas()
            scalars_seconds = time.perf_counter() - began
            began = time.perf_counter()
            with_vectors = opened.to_pandas(vectors=True)
            vectors_seconds = time.perf_counter() - began
        size_mb = store.stat().st_size / 1e6
        print(f"load {len(table)} cases: to_pandas() {scalars_seconds:.2f} s, to_pandas(vectors=True) "
              f"{vectors_seconds:.2f} s ({with_vectors.shape[1]} columns; store {size_mb:.0f} MB)")


if __name__ == "__main__":
    main()
