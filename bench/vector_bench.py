"""Cases per second of four netlists through five ways of running them on
2 parallel workers, side by side in one run.

Workloads (one .param per case, so that every case differs):
- opamp:  the demo's two-stage Miller op-amp (examples/opamp/two_stage_miller.cir),
          Monte Carlo cases drawn as examples/opamp_monte_carlo.py draws them
          (161 AC points, v(out) and four gm saved, seven .meas);
- rc_ac:  RC low-pass, 1 kOhm, 1 pF, .ac dec 20 1e6 1e10 (81 points), .param r;
- ladder: 600 series R / shunt C stages, .ac dec 100 1k 1g (601 complex points,
          every node saved: about 5.8 MB of vectors a case), .param r;
- rc_tran: RC with a pulse source, .tran 1n 1u 0 1n (ngspice 39 gives 1,012
          points: the 1 ns grid plus the pulse's breakpoints), .param r.

Ways, each on W = 2 workers started before the clock runs:
- floor:  the bare ngspice shared library through ctypes in 2 processes
          (multiprocessing, each its own library; output callbacks drop the
          text), per case only ngSpice_Circ(the case's lines), "run",
          "destroy all" and "remcirc": nothing is read back but the length
          of one vector (ngGet_Vec_Info, no copy), to prove the case ran;
- floor_resource: the same library and processes doing the product's own
          sequence for these decks (a worker keeps one process per slot that
          re-sources the loaded circuit): the first case loads the deck, every
          later one runs "alterparam NAME=VALUE" per parameter, "mc_source",
          "setcirc 2", "remcirc", "run" and "destroy all";
- native: the compiled runner alone (NativeBatch: the cases submitted at
          once, every result taken as it comes, nothing stored), so that the
          api ways' distance from the floor splits into the runner's and the
          package's;
- api:    cb.Batch(netlist, workers=2, store=<fresh store per round>,
          progress=False).run(cases, resume=False), vectors stored;
- api_scalars: the same with store_vectors=False;
- pyspice: PySpice's NgSpiceShared in 2 processes, driven as
          bench/pyspice_compare.py drives it (load_circuit, run, plot of the
          last plot with every vector as numpy, destroy, remove_circuit); it
          runs under local/bench-venv/bin/python in a subprocess of its own and
          is skipped, with a line saying how to get it, when that venv is missing;
- xargs:  `xargs -P 2 -L 1 ngspice -b -r <case>.raw <case>.cir` over the
          cases' netlist files (written before the clock); the rawfiles it
          writes are part of the work and are checked.
Each round runs every way once, in an order shuffled per round. Per workload:
the median cases/s of each way, the median of the per-round ratios of its
rate to the floor's rate in the same round (with the rounds' range), the
host process's CPU time per case for the api ways, and failures (a case
whose check vector is missing or of the wrong length counts as one; a way
that failed a case says so instead of giving a rate to trust).

Two more sections:
- memory (--memory): 1,000 ladder cases stored by Batch.run in one
  subprocess (or an existing store, --memory-store), then, in a fresh
  subprocess, the store opened with cb.open_store and read as
  cb.BatchResults: `for case in results: pass`, then every case's
  vectors["n600"].sum(); peak RSS (getrusage ru_maxrss and VmHWM) at each stage;
- host CPU (--host-cpu): time.process_time() of the host around the api
  ways on rc_ac, per case, in microseconds (medians of the rounds), beside
  the compiled runner alone (native: NativeBatch.submit and wait, nothing
  stored), which every round runs too.
A run without --workloads, --ways, --memory and --host-cpu runs every
section; with any of them, only the sections they name (--workloads and
--ways name the side-by-side comparison).

PySpice is a peer measured for comparison only; its venv is made with
    "$(pyenv root)"/versions/3.12.*/bin/python -m venv local/bench-venv
    local/bench-venv/bin/python -m pip install PySpice numpy

    .venv/bin/python bench/vector_bench.py [--cases N] [--rounds 3]
        [--workloads opamp,rc_ac,ladder,rc_tran] [--ways floor,floor_resource,native,api,api_scalars,pyspice,xargs]
        [--memory] [--memory-cases 1000] [--memory-store PATH] [--host-cpu]
        [--pyspice-python PATH] [--work-dir DIR]

--cases defaults to 2000 for the small workloads and 200 for the ladder; at
3 rounds a full run takes about 8 to 9 minutes on 2 busy cores. The memory
section's store of 1,000 ladder cases is about 5.8 GB (in --work-dir, or in
the system's temporary folder; removed at the end unless --memory-store names it).
"""

from __future__ import annotations

import argparse
import ctypes
import json
import multiprocessing
import os
import pathlib
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

# Only the standard library at the top: the PySpice side runs this file under a
# venv that has PySpice and numpy but not corvantide_batch.

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
LIBNGSPICE = "/usr/lib/x86_64-linux-gnu/libngspice.so.0"
os.environ.setdefault("NGSPICE_LIBRARY_PATH", LIBNGSPICE)
BENCH_VENV_PYTHON = ROOT / "local" / "bench-venv" / "bin" / "python"
OPAMP_NETLIST = ROOT / "examples" / "opamp" / "two_stage_miller.cir"
WORKERS = 2
WAYS = ("floor", "floor_resource", "native", "api", "api_scalars", "pyspice", "xargs")
OPAMP_SEED = 13


def ladder_netlist(stages: int) -> str:
    lines = ["rc ladder", ".param r=100", "V1 n0 0 dc 0 ac 1"]
    for i in range(1, stages + 1):
        lines.append(f"R{i} n{i - 1} n{i} {{r}}")
        lines.append(f"C{i} n{i} 0 1p")
    return "\n".join(lines + [".ac dec 100 1k 1g", ".end", ""])


@dataclass(frozen=True)
class Workload:
    name: str
    title: str
    netlist: str
    check: str         # the vector every way must produce, of length ``points``
    points: int
    default_cases: int


def workloads() -> dict[str, Workload]:
    return {workload.name: workload for workload in (
        Workload("opamp", "op-amp Monte Carlo (two_stage_miller.cir, 16 parameters, 161 AC points)",
                 OPAMP_NETLIST.read_text(encoding="ascii"), "out", 161, 2000),
        Workload("rc_ac", "RC AC, 81 points",
                 "rc ac\n.param r=1k\nV1 in 0 dc 0 ac 1\nR1 in out {r}\nC1 out 0 1p\n.ac dec 20 1e6 1e10\n.end\n",
                 "out", 81, 2000),
        Workload("ladder", "600-stage RC ladder AC, 601 points, every node saved",
                 ladder_netlist(600), "n600", 601, 200),
        Workload("rc_tran", "RC transient, .tran 1n 1u 0 1n",
                 "rc tran\n.param r=1k\nV1 in 0 pulse(0 1 0 1n 1n 1 2)\nR1 in out {r}\nC1 out 0 1n\n"
                 ".tran 1n 1u 0 1n\n.end\n", "out", 1012, 2000),
    )}


def workload_cases(workload: Workload, count: int) -> list[dict[str, float]]:
    if workload.name == "opamp":
        import corvantide_batch as cb

        sys.path.insert(0, str(ROOT / "examples"))
        from opamp_monte_carlo import DISTRIBUTIONS

        return [dict(case) for case in cb.monte_carlo(count, DISTRIBUTIONS, seed=OPAMP_SEED)]
    return [{"r": 1000.0 + i} for i in range(count)]


class Deck:
    """A netlist's lines with its .param values replaced by a case's."""

    ASSIGNMENT = re.compile(r"([A-Za-z_]\w*)\s*=\s*([^\s=]+)")

    def __init__(self, netlist: str) -> None:
        self.lines = [line for line in netlist.split("\n")]
        self.param_lines = [i for i, line in enumerate(self.lines) if line[:6].lower() == ".param"]

    def text(self, values: Mapping[str, float]) -> str:
        lines = list(self.lines)
        left = set(values)

        def put(match: re.Match[str]) -> str:
            name = match.group(1).lower()
            if name not in values:
                return match.group(0)
            left.discard(name)
            return f"{match.group(1)}={values[name]!r}"

        for i in self.param_lines:
            lines[i] = self.ASSIGNMENT.sub(put, lines[i])
        if left:
            raise ValueError(f"the netlist has no .param {', '.join(sorted(left))}")
        return "\n".join(lines)


def find_vector(vectors: Mapping[str, Any], name: str) -> Any:
    """The vector ``name`` of a plot: the shared library calls a node's voltage by the
    node's name, a rawfile of ngspice -b by v(name)."""
    for key in (name, f"v({name})", name.upper(), f"V({name})"):
        if key in vectors:
            return vectors[key]
    return None


# ---- floor: the bare shared library, one per process --------------------------

class _VectorInfo(ctypes.Structure):
    _fields_ = [("v_name", ctypes.c_char_p), ("v_type", ctypes.c_int), ("v_flags", ctypes.c_short),
                ("v_realdata", ctypes.c_void_p), ("v_compdata", ctypes.c_void_p), ("v_length", ctypes.c_int)]


_SEND_CHAR = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)
_CONTROLLED_EXIT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_bool, ctypes.c_bool, ctypes.c_int,
                                    ctypes.c_void_p)


def _drop_text(text: bytes, ident: int, user: int) -> int:
    return 0


def _on_exit(status: int, unload: bool, quit_: bool, ident: int, user: int) -> int:
    return 0


_floor: dict[str, Any] = {}


def _floor_init(netlist: str, check: str, points: int, resource: bool = False) -> None:
    library = ctypes.CDLL(LIBNGSPICE)
    library.ngSpice_Command.argtypes = [ctypes.c_char_p]
    library.ngSpice_Circ.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    library.ngGet_Vec_Info.argtypes = [ctypes.c_char_p]
    library.ngGet_Vec_Info.restype = ctypes.POINTER(_VectorInfo)
    callbacks = (_SEND_CHAR(_drop_text), _SEND_CHAR(_drop_text), _CONTROLLED_EXIT(_on_exit))
    library.ngSpice_Init(callbacks[0], callbacks[1], callbacks[2], None, None, None, None)
    _floor.update(library=library, callbacks=callbacks, deck=Deck(netlist), check=check.encode(), points=points,
                  resource=resource, loaded=False)
    _floor_case({})  # warm up


def _floor_case(values: Mapping[str, float]) -> bool:
    library = _floor["library"]
    if _floor["resource"] and _floor["loaded"]:
        for name, value in values.items():
            library.ngSpice_Command(f"alterparam {name}={value:.17e}".encode())
        for command in (b"mc_source", b"setcirc 2", b"remcirc"):
            library.ngSpice_Command(command)
    else:
        lines = [line.encode() for line in _floor["deck"].text(values).split("\n")]
        array = (ctypes.c_char_p * (len(lines) + 1))(*lines, None)
        library.ngSpice_Circ(array)
        _floor["loaded"] = True
    library.ngSpice_Command(b"run")
    info = library.ngGet_Vec_Info(_floor["check"])
    ok = bool(info) and info.contents.v_length == _floor["points"]
    library.ngSpice_Command(b"destroy all")
    if not _floor["resource"]:
        library.ngSpice_Command(b"remcirc")
    return ok


def _floor_chunk(cases: list[dict[str, float]]) -> int:
    return sum(not _floor_case(values) for values in cases)


# ---- pyspice: PySpice's NgSpiceShared, one per process ---------------------------

_pyspice: dict[str, Any] = {}


def _pyspice_init(netlist: str, check: str, points: int) -> None:
    import logging
    import warnings

    logging.disable(logging.WARNING)  # PySpice logs every line ngspice prints
    # PySpice 1.5 casts an AC vector's complex values to real in to_waveform, warning each time.
    warnings.simplefilter("ignore")
    from PySpice.Spice.NgSpice.Shared import NgSpiceShared

    _pyspice.update(ngspice=NgSpiceShared.new_instance(), deck=Deck(netlist), check=check, points=points)
    _pyspice_case({})  # warm up


def _pyspice_case(values: Mapping[str, float]) -> bool:
    ngspice = _pyspice["ngspice"]
    ngspice.load_circuit(_pyspice["deck"].text(values))
    ngspice.run()
    plot = ngspice.plot(simulation=None, plot_name=ngspice.last_plot)
    vectors = {name: vector.to_waveform() for name, vector in plot.items()}
    checked = find_vector(vectors, _pyspice["check"])
    ngspice.destroy()
    ngspice.remove_circuit()
    return checked is not None and len(checked) == _pyspice["points"]


def _pyspice_chunk(cases: list[dict[str, float]]) -> int:
    return sum(not _pyspice_case(values) for values in cases)


def pyspice_child(job_path: str) -> int:
    """The PySpice way's own process (under the bench venv): starts its pool, says
    "ready", then times one pass over the cases per "run" line on its input."""
    job = json.loads(pathlib.Path(job_path).read_text(encoding="utf-8"))
    try:
        import PySpice  # noqa: F401
    except ImportError as error:
        print(json.dumps({"error": f"PySpice is not importable: {error}"}), flush=True)
        return 3
    cases = job["cases"]
    chunks = [cases[w::WORKERS] for w in range(WORKERS)]
    context = multiprocessing.get_context("spawn")
    with context.Pool(WORKERS, initializer=_pyspice_init,
                      initargs=(job["netlist"], job["check"], job["points"])) as pool:
        pool.map(_pyspice_chunk, [[]] * WORKERS)  # both processes up
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            if line.strip() != "run":
                break
            began = time.perf_counter()
            bad = sum(pool.map(_pyspice_chunk, chunks, chunksize=1))
            print(json.dumps({"seconds": time.perf_counter() - began, "bad": bad}), flush=True)
    return 0


# ---- the ways, as the parent drives them -------------------------------------------

@dataclass
class Round:
    seconds: float
    bad: int                  # cases without their check vector
    cpu_seconds: float | None = None  # the host process, for the api ways


class FloorWay:
    def __init__(self, workload: Workload, cases: list[dict[str, float]], resource: bool = False) -> None:
        self.chunks = [cases[w::WORKERS] for w in range(WORKERS)]
        context = multiprocessing.get_context("spawn")
        self.pool = context.Pool(WORKERS, initializer=_floor_init,
                                 initargs=(workload.netlist, workload.check, workload.points, resource))
        self.pool.map(_floor_chunk, [[]] * WORKERS)

    def run(self) -> Round:
        began = time.perf_counter()
        bad = sum(self.pool.map(_floor_chunk, self.chunks, chunksize=1))
        return Round(time.perf_counter() - began, bad)

    def close(self) -> None:
        self.pool.close()
        self.pool.join()


class ApiWay:
    def __init__(self, workload: Workload, cases: list[dict[str, float]], folder: pathlib.Path,
                 store_vectors: bool) -> None:
        self.workload = workload
        self.cases = cases
        self.folder = folder
        self.store_vectors = store_vectors
        self.netlist = folder / f"{workload.name}.cir"
        folder.mkdir(parents=True, exist_ok=True)
        self.netlist.write_text(workload.netlist, encoding="ascii")
        self.number = 0

    def run(self) -> Round:
        import corvantide_batch as cb

        self.number += 1
        store = self.folder / f"round{self.number}.sqlite"
        with cb.Batch(self.netlist, workers=WORKERS, store=store, work_dir=self.folder / "work", progress=False,
                      store_vectors=self.store_vectors) as batch:
            batch.start()
            began, cpu = time.perf_counter(), time.process_time()
            results = batch.run(self.cases, resume=False)
            seconds, cpu_seconds = time.perf_counter() - began, time.process_time() - cpu
        bad = len(self.cases) - len(results) + len(results.failed)
        if self.store_vectors and len(results):
            for case in (results[0], results[-1]):
                vector = find_vector(case.vectors, self.workload.check)
                bad += vector is None or len(vector) != self.workload.points
        elif len(results) and not results[0].ok:
            bad += 1
        results.store.close()
        cb.remove_store(store)
        return Round(seconds, bad, cpu_seconds)

    def close(self) -> None:
        pass


class NativeWay:
    """The compiled runner alone (``_native.NativeBatch``): the cases submitted
    at once and every result taken as it comes, nothing stored; the host CPU
    the package's Python and store add is the api ways' minus this."""

    def __init__(self, workload: Workload, cases: list[dict[str, float]], folder: pathlib.Path) -> None:
        from corvantide_batch import _native
        from corvantide_batch._worker_program import worker_executable

        self.workload = workload
        self.cases = cases
        folder.mkdir(parents=True, exist_ok=True)
        netlist = folder / f"{workload.name}.cir"
        netlist.write_text(workload.netlist, encoding="ascii")
        self.native = _native.NativeBatch("ngspice", str(netlist), workers=WORKERS, work_dir=str(folder / "work"),
                                          worker_executable=worker_executable(), vectors=None)
        self.native.start()

    def run(self) -> Round:
        began, cpu = time.perf_counter(), time.process_time()
        self.native.submit(self.cases)
        bad = done = 0
        while done < len(self.cases):
            finished = self.native.wait(1.0, len(self.cases) - done)
            done += len(finished)
            bad += sum(result.status != 0 for result in finished)
            if not finished and not self.native.running:
                bad += len(self.cases) - done
                break
        return Round(time.perf_counter() - began, bad, time.process_time() - cpu)

    def close(self) -> None:
        self.native.close()


class PySpiceWay:
    def __init__(self, workload: Workload, cases: list[dict[str, float]], folder: pathlib.Path,
                 python: pathlib.Path) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        job = folder / "pyspice-job.json"
        job.write_text(json.dumps({"netlist": workload.netlist, "check": workload.check,
                                   "points": workload.points, "cases": cases}), encoding="utf-8")
        self.process = subprocess.Popen([str(python), str(pathlib.Path(__file__).resolve()), "--pyspice-child",
                                         str(job)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        reply = self._reply()
        if "ready" not in reply:
            self.close()
            raise RuntimeError(reply.get("error", "the PySpice process did not start"))

    def _reply(self) -> dict[str, Any]:
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        return json.loads(line) if line.strip() else {"error": f"the PySpice process ended ({self.process.poll()})"}

    def run(self) -> Round:
        assert self.process.stdin is not None
        self.process.stdin.write("run\n")
        self.process.stdin.flush()
        reply = self._reply()
        if "seconds" not in reply:
            raise RuntimeError(reply["error"])
        return Round(reply["seconds"], reply["bad"])

    def close(self) -> None:
        if self.process.stdin is not None and not self.process.stdin.closed:
            try:
                self.process.stdin.close()  # the child's input ends: it closes its pool and exits
            except BrokenPipeError:
                pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


class XargsWay:
    def __init__(self, workload: Workload, cases: list[dict[str, float]], folder: pathlib.Path) -> None:
        self.workload = workload
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        deck = Deck(workload.netlist)
        self.raws = []
        lines = []
        for index, values in enumerate(cases):
            netlist = folder / f"case{index}.cir"
            netlist.write_text(deck.text(values), encoding="ascii")
            raw = folder / f"case{index}.raw"
            self.raws.append(raw)
            lines.append(f"{raw} {netlist}\n")
        self.arguments = folder / "arguments.txt"
        self.arguments.write_text("".join(lines), encoding="ascii")
        self.ngspice = shutil.which(os.environ.get("CORVANTIDE_NGSPICE") or "ngspice") or "ngspice"

    def run(self) -> Round:
        for raw in self.raws:
            raw.unlink(missing_ok=True)
        with open(self.arguments, "rb") as arguments:
            began = time.perf_counter()
            subprocess.run(["xargs", "-P", str(WORKERS), "-L", "1", self.ngspice, "-b", "-r"], stdin=arguments,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            seconds = time.perf_counter() - began
        bad = sum(not raw.is_file() or raw.stat().st_size == 0 for raw in self.raws)
        from corvantide_batch import read_rawfile

        for raw in (self.raws[0], self.raws[-1]):
            if raw.is_file():
                vector = find_vector(read_rawfile(raw)[-1].vectors, self.workload.check)
                bad += vector is None or len(vector) != self.workload.points
        return Round(seconds, bad)

    def close(self) -> None:
        pass


PYSPICE_HINT = ("pyspice: skipped, no {path}; make it with `python3.12 -m venv local/bench-venv && "
                "local/bench-venv/bin/python -m pip install PySpice numpy` (pyenv's CPython 3.12)"
                " or pass --pyspice-python")


def bench_workload(workload: Workload, count: int, rounds: int, ways: Sequence[str], root: pathlib.Path,
                   python: pathlib.Path, shuffle: random.Random) -> None:
    cases = workload_cases(workload, count)
    folder = root / workload.name
    print(f"{workload.title}: {count} cases a way and round, {rounds} rounds, W={WORKERS}", flush=True)
    started: dict[str, Any] = {}
    try:
        for way in ways:
            if way == "floor":
                started[way] = FloorWay(workload, cases)
            elif way == "floor_resource":
                started[way] = FloorWay(workload, cases, resource=True)
            elif way == "native":
                started[way] = NativeWay(workload, cases, folder / "native")
            elif way == "api":
                started[way] = ApiWay(workload, cases, folder / "api", store_vectors=True)
            elif way == "api_scalars":
                started[way] = ApiWay(workload, cases, folder / "api_scalars", store_vectors=False)
            elif way == "pyspice":
                if not python.is_file():
                    print("  " + PYSPICE_HINT.format(path=python), flush=True)
                    continue
                try:
                    started[way] = PySpiceWay(workload, cases, folder / "pyspice", python)
                except RuntimeError as error:
                    print(f"  pyspice: skipped, {error} under {python}; install it there with"
                          f" `{python} -m pip install PySpice numpy`", flush=True)
            elif way == "xargs":
                started[way] = XargsWay(workload, cases, folder / "xargs")
        results: dict[str, list[Round]] = {way: [] for way in started}
        for number in range(rounds):
            order = list(started)
            shuffle.shuffle(order)
            for way in order:
                results[way].append(started[way].run())
            print(f"  round {number} ({'/'.join(order)}): " + ", ".join(
                f"{way} {count / results[way][-1].seconds:.0f}" for way in started)
                + f" cases/s; load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        for way in started.values():
            way.close()
    print(f"  {'way':<14} {'cases/s':>9} {'/ floor':>8} {'(rounds)':>14} {'/ resource':>10} {'(rounds)':>14}"
          f" {'host CPU us/case':>17} {'failures':>9}")
    floors = (results.get("floor"), results.get("floor_resource"))

    def ratio_to(values: list[Round], base: list[Round] | None, width: int) -> str:
        if base is None:
            return f"{'-':>{width}} {'':>14}"
        ratios = [base_round.seconds / value.seconds for value, base_round in zip(values, base)]
        return f"{statistics.median(ratios):{width}.3f} {f'({min(ratios):.2f}..{max(ratios):.2f})':>14}"

    for way, values in results.items():
        rate = statistics.median(count / value.seconds for value in values)
        ratio = ratio_to(values, floors[0], 8) + " " + ratio_to(values, floors[1], 10)
        cpu_values = [value.cpu_seconds for value in values if value.cpu_seconds is not None]
        cpu = f"{statistics.median(cpu_values) / count * 1e6:17.1f}" if cpu_values else f"{'-':>17}"
        failures = sum(value.bad for value in values)
        print(f"  {way:<14} {rate:9.1f} {ratio} {cpu} {failures:>9}" + ("  <- FAILED CASES" if failures else ""),
              flush=True)
    for name, floor in zip(("floor", "floor_resource"), floors):
        if floor is not None:
            print(f"  {name}: {statistics.median(count / value.seconds for value in floor):.1f} cases/s", flush=True)


# ---- host CPU per small AC case ------------------------------------------------------

def bench_host_cpu(count: int, rounds: int, root: pathlib.Path) -> None:
    workload = workloads()["rc_ac"]
    cases = workload_cases(workload, count)
    ways = {"native": NativeWay(workload, cases, root / "host-cpu" / "native"),
            "api": ApiWay(workload, cases, root / "host-cpu" / "api", store_vectors=True),
            "api_scalars": ApiWay(workload, cases, root / "host-cpu" / "api_scalars", store_vectors=False)}
    runs: dict[str, list[Round]] = {name: [] for name in ways}
    try:
        for number in range(rounds):
            order = list(ways) if number % 2 == 0 else list(reversed(ways))
            for name in order:
                runs[name].append(ways[name].run())
    finally:
        for way in ways.values():
            way.close()
    print(f"host CPU per RC AC case (81 points), {count} cases, {rounds} rounds, W={WORKERS} (medians):")
    for name, values in runs.items():
        cpu = statistics.median(value.cpu_seconds or 0.0 for value in values) / count
        rate = statistics.median(count / value.seconds for value in values)
        failures = sum(value.bad for value in values)
        print(f"  {name:<12} {cpu * 1e6:7.1f} us/case host CPU  ({rate:.0f} cases/s, failures {failures})", flush=True)


# ---- memory of reading a store of ladder cases --------------------------------------

def memory_now() -> dict[str, float]:
    """This process's resident set now and at its peak, in MB."""
    status = pathlib.Path("/proc/self/status").read_text(encoding="ascii")
    fields = dict(re.findall(r"^(Vm\w+):\s+(\d+) kB", status, re.MULTILINE))
    return {"VmRSS": int(fields["VmRSS"]) / 1024, "VmHWM": int(fields["VmHWM"]) / 1024,
            "maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


def memory_line(stage: str) -> str:
    now = memory_now()
    return (f"  {stage:<48} VmRSS {now['VmRSS']:8.1f} MB  peak: VmHWM {now['VmHWM']:8.1f} MB,"
            f" ru_maxrss {now['maxrss']:8.1f} MB")


def memory_child(mode: str, store: str, count: int, work_dir: str) -> int:
    import corvantide_batch as cb

    import numpy  # noqa: F401  (imported before the first figure, as the package imports it)

    workload = workloads()["ladder"]
    if mode == "write":
        netlist = pathlib.Path(work_dir) / "ladder.cir"
        netlist.write_text(workload.netlist, encoding="ascii")
        print(memory_line("writer, before the run"))
        began = time.perf_counter()
        with cb.Batch(netlist, workers=WORKERS, store=store, work_dir=pathlib.Path(work_dir) / "work",
                      progress=False) as batch:
            results = batch.run(workload_cases(workload, count), resume=False)
            stored, failed = len(results), len(results.failed)
        print(memory_line(f"writer, after {stored} cases ({failed} failed)")
              + f"  {time.perf_counter() - began:.1f} s", flush=True)
        return 0 if stored == count and failed == 0 else 1
    print(memory_line("reader, after imports"))
    with cb.open_store(store) as opened:
        batch_id = opened.latest_batch()
        assert batch_id is not None, f"{store} holds no batch"
        results = cb.BatchResults(opened, batch_id)
        print(memory_line(f"reader, store open ({len(results)} cases)"))
        seen = 0
        for _case in results:
            seen += 1
        print(memory_line(f"reader, after `for case in results: pass` ({seen})"))
        total = 0.0
        touched = 0
        for case in results:
            vector = case.vectors[workload.check]
            touched += len(vector) == workload.points
            total += abs(complex(vector.sum()))
        print(memory_line(f"reader, after vectors['{workload.check}'].sum() ({touched})"), flush=True)
    return 0 if touched == len(results) == seen and total > 0 else 1


def bench_memory(count: int, store: str, root: pathlib.Path) -> None:
    script = str(pathlib.Path(__file__).resolve())
    folder = root / "memory"
    folder.mkdir(parents=True, exist_ok=True)
    path = pathlib.Path(store) if store else folder / "ladder.sqlite"
    print(f"memory: a store of {count} 600-stage ladder cases (601 points, every node), "
          f"read back in a fresh process", flush=True)
    if path.is_file():
        print(f"  reusing {path} ({path.stat().st_size / 1e6:.0f} MB)")
    else:
        written = subprocess.run([sys.executable, script, "--memory-child", "write", "--memory-store", str(path),
                                  "--memory-cases", str(count), "--work-dir", str(folder)], check=False)
        if written.returncode != 0:
            print(f"  writing the store failed (exit {written.returncode})")
            return
        print(f"  store {path.stat().st_size / 1e6:.0f} MB", flush=True)
    read = subprocess.run([sys.executable, script, "--memory-child", "read", "--memory-store", str(path),
                           "--work-dir", str(folder)], check=False)
    if read.returncode != 0:
        print(f"  reading the store failed (exit {read.returncode})")
    print("  (ru_maxrss of a child includes the resident set of the process it was forked from, which Linux"
          " keeps across exec; VmHWM is the child's own)")


# ---- command line ------------------------------------------------------------------

def names(parser: argparse.ArgumentParser, text: str, known: Sequence[str], what: str) -> list[str]:
    chosen = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in known]
    if unknown or not chosen:
        parser.error(f"unknown {what} {', '.join(unknown) or '(none given)'}; choose from {', '.join(known)}")
    return chosen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=0,
                        help="cases a workload, way and round (default 2000; 200 for the ladder)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workloads", help="comma-separated (default opamp,rc_ac,ladder,rc_tran)")
    parser.add_argument("--ways", help=f"comma-separated (default {','.join(WAYS)})")
    parser.add_argument("--memory", action="store_true", help="run the memory section")
    parser.add_argument("--memory-cases", type=int, default=1000)
    parser.add_argument("--memory-store", default="", help="a store of ladder cases to reuse (made if missing)")
    parser.add_argument("--host-cpu", action="store_true", help="run the host CPU section")
    parser.add_argument("--pyspice-python", default="", help=f"default {BENCH_VENV_PYTHON.relative_to(ROOT)}")
    parser.add_argument("--work-dir", default="", help="where the stores and files go (default: a temporary folder)")
    parser.add_argument("--pyspice-child", default="", help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", choices=("write", "read"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.pyspice_child:
        return pyspice_child(args.pyspice_child)
    if args.memory_child:
        return memory_child(args.memory_child, args.memory_store, args.memory_cases, args.work_dir)
    if args.cases < 0 or args.rounds < 1 or args.memory_cases < 1:
        parser.error("--cases must be positive, --rounds and --memory-cases at least 1")
    known = workloads()
    chosen_workloads = names(parser, args.workloads or ",".join(known), list(known), "workload")
    chosen_ways = names(parser, args.ways or ",".join(WAYS), WAYS, "way")
    comparison = bool(args.workloads or args.ways)
    every_section = not (comparison or args.memory or args.host_cpu)
    python = pathlib.Path(args.pyspice_python) if args.pyspice_python else BENCH_VENV_PYTHON
    shuffle = random.Random(12345)
    if args.work_dir:
        pathlib.Path(args.work_dir).mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vector-bench-", dir=args.work_dir or None) as temp:
        root = pathlib.Path(temp)
        if comparison or every_section:
            for name in chosen_workloads:
                workload = known[name]
                bench_workload(workload, args.cases or workload.default_cases, args.rounds, chosen_ways,
                               root, python, shuffle)
        if args.host_cpu or every_section:
            bench_host_cpu(args.cases or known["rc_ac"].default_cases, args.rounds, root)
        if args.memory or every_section:
            bench_memory(args.memory_cases, args.memory_store, root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
