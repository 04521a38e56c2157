"""Times the binary PSF reader against psf-parser, side by side, on large swept
files of our own writer (tests/tools/psf_binary_writer.py, whose layouts are
byte for byte Spectre's): a windowed transient (time and 10 traces) and a
tagged AC sweep (frequency and 5 complex traces).

Each file is first read back and checked against the arrays it was written
from. Then, in rounds that take turns, from the page cache:

- corvantide_batch.read_psf (every column as a numpy array),
- numpy.fromfile of the whole file (one read into a fresh array: the least any
  reader can do),
- psf-parser's PsfFile with every signal's data turned into a numpy array, a
  peer, timed in a subprocess of its bench-only venv (it is not a dependency),
  each run inside that process.

Prints MB/s (file size over time), the median and the best of the rounds and
the ratios of the medians, with the load average: the machine may be shared.

    python bench/psf_compare.py [local/bench-venv-psf] [--points N] [--rounds R] [--real DIR]

--real adds the real Spectre files mytran.tran.tran and myac.ac of DIR (the
binary folder of the PSF pairs), small files where the cost per file shows.

The bench venv: python -m venv local/bench-venv-psf && local/bench-venv-psf/bin/pip install psf-parser numpy
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import corvantide_batch as cb

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "tools"))
import psf_binary_writer  # noqa: E402

PEER = r"""
import json, sys, time
import numpy as np
from psf_parser import PsfFile
path, rounds = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(rounds):
    start = time.perf_counter()
    f = PsfFile(path)
    columns = [np.asarray(s.data) for s in f.sweeps + f.traces]
    times.append(time.perf_counter() - start)
print(json.dumps({"times": times, "points": len(columns[0]), "columns": len(columns)}))
"""


def write_files(folder, points):
    rng = np.random.default_rng(1)
    time_s = np.cumsum(rng.random(points) * 1e-9)
    tran = [(f"v{i}", "V", np.sin(time_s * 1e7 * (i + 1)) + rng.standard_normal(points) * 1e-3) for i in range(10)]
    frequency = np.logspace(0, 9, points // 2)
    ac = [(f"v{i}", "V", 1 / (1 + 1j * frequency / 10 ** (3 + i))) for i in range(5)]
    files = {
        "windowed transient, 11 columns": (folder / "big.tran.tran", ("time", time_s), tran, True),
        "tagged AC, 1 + 5 complex columns": (folder / "big.ac", ("freq", frequency), ac, False),
    }
    for path, sweep, traces, windowed in files.values():
        psf_binary_writer.write_psf_binary(path, {"analysis type": "tran" if windowed else "ac"}, sweep=sweep,
                                           traces=traces, windowed=windowed, group="group" if windowed else None)
        back = cb.read_psf(path)
        assert not back.truncated
        np.testing.assert_array_equal(back.vectors[sweep[0]], sweep[1])
        for name, _, values in traces:
            np.testing.assert_array_equal(back.vectors[name], values)
    return {label: spec[0] for label, spec in files.items()}


def timed(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("venv", nargs="?", default=str(REPO / "local" / "bench-venv-psf"))
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--peer-rounds", type=int, default=3)
    parser.add_argument("--real", type=pathlib.Path)
    args = parser.parse_args()
    peer_python = pathlib.Path(args.venv) / "bin" / "python"
    with tempfile.TemporaryDirectory(prefix="psf-bench-") as folder:
        files = write_files(pathlib.Path(folder), args.points)
        if args.real:
            files.update({f"real {name}": args.real / name for name in ("mytran.tran.tran", "myac.ac")})
        print(f"load average {os.getloadavg()[0]:.2f}")
        for label, path in files.items():
            mb = path.stat().st_size / 1e6
            ours, floor = [], []
            repeat = max(1, int(20 / mb))  # small files: each round reads the file repeat times
            for _ in range(args.rounds):  # taking turns, so a busy moment hits both
                ours += [t / repeat for t in timed(lambda: [cb.read_psf(path) for _ in range(repeat)], 1)]
                floor += [t / repeat for t in timed(lambda: [np.fromfile(path, dtype=np.uint8)
                                                             for _ in range(repeat)], 1)]
            rates = {"read_psf": ours, "numpy.fromfile": floor}
            if peer_python.exists():
                ran = subprocess.run([str(peer_python), "-c", PEER, str(path), str(args.peer_rounds)],
                                     capture_output=True, text=True, check=True)
                rates["psf-parser"] = json.loads(ran.stdout)["times"]
            print(f"\n{label}: {mb:.1f} MB")
            medians = {}
            for name, times in rates.items():
                medians[name] = statistics.median(times)
                print(f"  {name:15s} median {mb / medians[name]:8.1f} MB/s   best {mb / min(times):8.1f} MB/s"
                      f"   ({len(times)} rounds)")
            print(f"  read_psf / numpy.fromfile: {medians['numpy.fromfile'] / medians['read_psf']:.2f}x")
            if "psf-parser" in medians:
                print(f"  read_psf / psf-parser:     {medians['psf-parser'] / medians['read_psf']:.1f}x")


if __name__ == "__main__":
    main()
