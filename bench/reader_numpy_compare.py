"""Times the wrdata and PSF ASCII readers and numpy.loadtxt side by side.

Runs the reader benchmark (which writes a 1,000,000-row wrdata AC file and a
PSF ASCII transient of 1,000,000 points), then numpy.loadtxt on the same
wrdata file, and prints the medians in MB/s and the ratio.

    python bench/reader_numpy_compare.py [build/bench/bench/reader_bench]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

REPETITIONS = 5


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/reader_bench"
    with tempfile.TemporaryDirectory(prefix="corvantide_reader_bench_") as bench_dir:
        env = dict(os.environ, CORVANTIDE_BENCH_DIR=bench_dir)
        completed = subprocess.run(
            [binary, f"--benchmark_repetitions={REPETITIONS}", "--benchmark_format=json"],
            env=env, check=True, capture_output=True, text=True)
        report = json.loads(completed.stdout)
        medians = {}
        for run in report["benchmarks"]:
            if run.get("aggregate_name") == "median":
                medians[run["run_name"].split("/")[0]] = run["bytes_per_second"] / 1e6

        wrdata = os.path.join(bench_dir, "rc_ac.out")
        size_mb = os.path.getsize(wrdata) / 1e6
        seconds = []
        for _ in range(3):
            start = time.perf_counter()
            data = np.loadtxt(wrdata)
            seconds.append(time.perf_counter() - start)
            assert data.shape == (1_000_000, 3)
        numpy_mb_s = size_mb / statistics.median(seconds)

    wrdata_mb_s = medians["BM_WrdataAc"]
    psf_mb_s = medians["BM_PsfAsciiTran"]
    print(f"wrdata AC, 1e6 rows ({size_mb:.1f} MB): reader {wrdata_mb_s:8.1f} MB/s, "
          f"numpy.loadtxt {numpy_mb_s:6.1f} MB/s, ratio {wrdata_mb_s / numpy_mb_s:5.1f}x")
    print(f"PSF ASCII transient, 1e6 points:       reader {psf_mb_s:8.1f} MB/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
