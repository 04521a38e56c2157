"""What opening a store costs now that it is checked first (SQLite's
quick_check and the vectors' lengths), against the store's size.

Stores of N AC cases (a complex output and its frequency, POINTS points, and
a .meas-like scalar each) are written once; then, median of the rounds, the
time to open each for writing (``Store(path)``: the writer lock, the check,
WAL mode) and read-only (``open_store(path)``), and for scale the time to
read every case's scalars (``to_pandas()``).

    python bench/store_open_bench.py [--cases 1000,10000,50000] [--points 201] [--rounds 5]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import tempfile
import time

import numpy as np

import corvantide_batch as cb
from corvantide_batch.results import merge_vectors


def case(index: int, points: int) -> cb.CaseResult:
    frequency = np.logspace(1, 8, points)
    r = 1e3 * (1 + index % 97)
    out = 1.0 / (1.0 + 1j * frequency * r * 1e-9)
    plot = cb.StoredPlot("ac1", "AC Analysis", "frequency", True, False,
                         {"frequency": frequency, "v(out)": out, "f3db": np.array([1 / (2e-9 * np.pi * r)])}, {})
    vectors, scalars = merge_vectors([plot])
    return cb.CaseResult(index=index, status=0, status_text="success", message="", parameters={"r": r},
                         elapsed_seconds=0.001, plots=[plot], vectors=vectors, scalars=scalars, key=f"key-{index}")


def write(path: pathlib.Path, count: int, points: int) -> None:
    with cb.Store(path) as store:
        batch_id = store.begin_batch(netlist_path="rc.cir", netlist_sha256="", simulator="ngspice",
                                     simulator_version="", meta={}, keys=[f"key-{i}" for i in range(count)],
                                     corners=None)
        for start in range(0, count, 256):
            store.commit(batch_id, [case(i, points) for i in range(start, min(count, start + 256))])
        store.finish_batch()


def median_seconds(action, rounds: int) -> float:
    seconds = []
    for _ in range(rounds):
        began = time.perf_counter()
        action()
        seconds.append(time.perf_counter() - began)
    return statistics.median(seconds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="1000,10000,50000")
    parser.add_argument("--points", type=int, default=201)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="store-open-") as folder:
        for count in [int(text) for text in args.cases.split(",")]:
            path = pathlib.Path(folder) / f"s{count}.sqlite"
            write(path, count, args.points)
            size_mb = path.stat().st_size / 1e6
            writable = median_seconds(lambda: cb.Store(path).close(), args.rounds)
            readonly = median_seconds(lambda: cb.open_store(path).close(), args.rounds)

            def load() -> None:
                with cb.open_store(path) as store:
                    store.to_pandas()

            loading = median_seconds(load, args.rounds)
            print(f"{count:7d} cases, {size_mb:7.1f} MB: open to write {writable * 1e3:8.1f} ms, read-only"
                  f" {readonly * 1e3:8.1f} ms ({size_mb / max(readonly, 1e-9):6.0f} MB/s); to_pandas() after"
                  f" opening {loading * 1e3:8.1f} ms", flush=True)


if __name__ == "__main__":
    main()
