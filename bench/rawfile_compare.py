"""Times the rawfile reader, numpy.fromfile and spicelib side by side.

Runs the rawfile benchmark (which has the real ngspice write a binary
transient of 43 vectors and 200,000 points, 68.8 MB, and times the C++ reader
on it, into std::vectors and into one block of huge pages per plot), then, on the same file from the page cache, in rounds that take turns:

- corvantide_batch.read_rawfile (every vector as a numpy array, a view into
  its plot's block),
- numpy.fromfile of the data section alone (offset past the header, one
  float64 array; it neither splits the rows into vectors nor reads the header),
- spicelib's RawRead with every trace (traces_to_read="*"), a peer, timed in
  a subprocess of its bench-only venv (spicelib is not a dependency), each
  run inside that process.

Prints MB/s (file size over time), the median and the best of the rounds,
and the ratios of the medians, with the load average: the machine may be
shared.

    python bench/rawfile_compare.py [build/bench/bench/rawfile_bench] [local/bench-venv]

The bench venv: python -m venv local/bench-venv && local/bench-venv/bin/pip install spicelib numpy
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

# numpy is timed with OpenBLAS left to its own defaults.
for _name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_name, None)

import numpy as np  # noqa: E402

import corvantide_batch as cb  # noqa: E402

ROUNDS = 15
SPICELIB_ROUNDS = 9

SPICELIB_TIMER = r"""
import json, sys, time
from spicelib import RawRead
path, rounds = sys.argv[1], int(sys.argv[2])
seconds = []
for _ in range(rounds + 1):
    start = time.perf_counter()
    raw = RawRead(path, traces_to_read="*", dialect="ngspice", verbose=False)
    values = [raw.get_wave(name) for name in raw.get_trace_names()]
    seconds.append(time.perf_counter() - start)
    assert len(values) == 43 and all(len(v) == 200_000 for v in values)
print(json.dumps(seconds[1:]))
"""


def data_offset(path: pathlib.Path) -> int:
    head = path.read_bytes()[:65536]
    return head.index(b"\nBinary:\n") + len(b"\nBinary:\n")


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/rawfile_bench"
    load_before = os.getloadavg()[0]
    venv = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "local/bench-venv")
    with tempfile.TemporaryDirectory(prefix="corvantide_rawfile_bench_") as bench_dir:
        env = dict(os.environ, CORVANTIDE_BENCH_DIR=bench_dir)
        completed = subprocess.run([binary, "--benchmark_repetitions=5", "--benchmark_format=json"],
                                   env=env, check=True, capture_output=True, text=True)
        medians, best = {}, {}
        for run in json.loads(completed.stdout)["benchmarks"]:
            name = run["run_name"].removesuffix("/real_time")
            if run.get("aggregate_name") == "median":
                medians[name] = run["bytes_per_second"] / 1e6
            elif run.get("run_type") == "iteration":
                best[name] = max(best.get(name, 0.0), run["bytes_per_second"] / 1e6)

        path = pathlib.Path(bench_dir) / "ladder.raw"
        size_mb = path.stat().st_size / 1e6
        offset = data_offset(path)
        ours, numpy_s = [], []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            plots = cb.read_rawfile(str(path))
            ours.append(time.perf_counter() - start)
            assert len(plots[0].vectors) == 43 and all(len(v) == 200_000 for v in plots[0].vectors.values())
            del plots
            start = time.perf_counter()
            data = np.fromfile(path, dtype=np.float64, offset=offset)
            numpy_s.append(time.perf_counter() - start)
            assert data.size == 43 * 200_000
            del data

        spicelib = None
        python = venv / "bin" / "python"
        if python.exists():
            completed = subprocess.run([str(python), "-c", SPICELIB_TIMER, str(path), str(SPICELIB_ROUNDS)],
                                       check=True, capture_output=True, text=True)
            spicelib = json.loads(completed.stdout)

    def rates(seconds):
        return size_mb / statistics.median(seconds), size_mb / min(seconds)

    ours_mb_s, ours_best = rates(ours)
    numpy_mb_s, numpy_best = rates(numpy_s)
    print(f"binary rawfile, 43 vectors x 200,000 points, {size_mb:.1f} MB, from the page cache; "
          f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
    print("                                      median MB/s   best MB/s")
    print(f"  C++ reader, std::vector per vector  {medians['BM_RawfileBinary']:8.0f}   {best['BM_RawfileBinary']:8.0f}")
    print(f"  C++ reader, one block per plot      {medians['BM_RawfileBlocks/populate:0']:8.0f}   "
          f"{best['BM_RawfileBlocks/populate:0']:8.0f}")
    print(f"  C++ reader, block faulted in first  {medians['BM_RawfileBlocks/populate:1']:8.0f}   "
          f"{best['BM_RawfileBlocks/populate:1']:8.0f}")
    print(f"  C++ one read() of the data section  {medians['BM_ReadDataSection']:8.0f}   "
          f"{best['BM_ReadDataSection']:8.0f}")
    print(f"  corvantide_batch.read_rawfile       {ours_mb_s:8.0f}   {ours_best:8.0f}")
    print(f"  numpy.fromfile, data section        {numpy_mb_s:8.0f}   {numpy_best:8.0f}   "
          f"read_rawfile / numpy {ours_mb_s / numpy_mb_s:5.2f}x (median)")
    if spicelib is None:
        print(f"  spicelib RawRead: no bench venv at {venv}")
    else:
        spicelib_mb_s, spicelib_best = rates(spicelib)
        print(f"  spicelib RawRead, every trace       {spicelib_mb_s:8.0f}   {spicelib_best:8.0f}   "
              f"read_rawfile / spicelib {ours_mb_s / spicelib_mb_s:5.2f}x (median)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
