"""The ``corvantide`` command: run a batch of a netlist, show, export and
plot a stored batch, and report which simulators this machine has.

Exit status: 0 when every case succeeded (or the command did what it was
asked), 1 when cases failed, 2 for a mistake in the command line or the
netlist found before anything ran (one line that says what to change), 130
after Ctrl-C (the finished cases are in the store; the same command resumes).
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import pathlib
import sqlite3
import sys
import time
from collections.abc import Iterator, Sequence
from typing import Any, Literal, NoReturn

from . import cli_parameters
from ._vector_names import find_vector
from .cli_parameters import CaseRequest, ParameterError

__all__ = ["main"]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

RUN_EPILOG = """\
parameter values take an optional scale suffix, in any case: f p n u m k meg g t
(meg = 1e6, m = 1e-3); nothing may follow it (10pF is refused).

  -p r=1k                    one value (fixed for every case)
  -p r=1k,2.2k,4.7k          a list
  -p r=1k:10k:5              5 points from 1k to 10k, linear (both ends included)
  -p r=1k:10k:lin:5          the same
  -p r=1k:1meg:log:7         7 points from 1k to 1meg, equal steps in log
  --corner slow:vtn=0.75,kp=100u --corner fast:vtn=0.65,kp=120u
  --monte-carlo 1000 --seed 1 --dist dvth=normal:0:5m --dist c=uniform:0.9p:1.1p
                             (also NAME=loguniform:LOW:HIGH)

The cases are every combination of the -p points, the corners and the Monte
Carlo draws; each parameter comes from one of them. Without any, the netlist
runs once with its own values. Results go to the store (SQLite), from which a
rerun of the same cases is resumed; see `corvantide show/export/plot STORE`.

exit status: 0 every case succeeded, 1 some failed, 2 a mistake in the
command line or netlist (nothing ran), 130 interrupted.
"""


# The largest values the counting options take: beyond them the runner's
# 32-bit fields (or SQLite's 64-bit integers, for the seed) cannot hold them,
# and no farm runs that many slots or waits that long for one case.
MAX_WORKERS = 4096
MAX_TIMEOUT_SECONDS = 7 * 24 * 3600
MAX_SEED = 2**63 - 1


def _whole_number(text: str | int | None, option: str, low: int, high: int) -> int | None:
    """An option's whole number (also written 1e6), from low to high; None stays None."""
    if text is None or isinstance(text, int):
        value = text
    else:
        try:
            value = int(text)
        except ValueError:
            try:
                number = float(text)
            except ValueError:
                number = math.nan
            if not number.is_integer():
                _fail_usage(f"{option} takes a whole number, not '{text}'")
            value = int(number)
    if value is not None and value < low:
        _fail_usage(f"{option} must be at least {low:,}, not {text}")
    if value is not None and value > high:
        _fail_usage(f"{option} must be at most {high:,}, not {text}")
    return value


class _Parser(argparse.ArgumentParser):
    """argparse with one-line errors: ``corvantide: error: ...`` and where to read more."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"corvantide: error: {message} (see {self.prog} --help)\n")


class UsageError(Exception):
    """A mistake found before anything ran: exit status 2 with this one line."""


def _fail_usage(message: str) -> NoReturn:
    raise UsageError(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="corvantide", description="Run and inspect batches of circuit simulations.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)

    run = commands.add_parser(
        "run", help="run a batch of a netlist: sweeps, corners, Monte Carlo",
        description="Run a netlist's cases on persistent simulator workers and store the results.",
        epilog=RUN_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("netlist", metavar="NETLIST", help="the netlist (.cir/.sp for ngspice, .scs for Spectre)")
    cases = run.add_argument_group("cases")
    cases.add_argument("-p", "--param", dest="sweeps", action="append", default=[], metavar="NAME=VALUES",
                       help="values of a parameter: a list or a range (see below); repeat for more")
    cases.add_argument("--corner", dest="corners", action="append", default=[], metavar="NAME:P=V,...",
                       help="a named corner; repeat for more")
    cases.add_argument("--monte-carlo", dest="monte_carlo", metavar="N",
                       help="N random cases drawn from the --dist distributions")
    cases.add_argument("--seed", metavar="S",
                       help="seed of the Monte Carlo draws (default: a fresh one, kept in the store)")
    cases.add_argument("--dist", dest="distributions", action="append", default=[], metavar="NAME=KIND:A:B",
                       help="NAME=normal:MEAN:SIGMA, uniform:LOW:HIGH or loguniform:LOW:HIGH; repeat for more")
    running = run.add_argument_group("running")
    running.add_argument("--simulator", choices=("ngspice", "spectre"),
                         help="default: spectre for .scs netlists, else ngspice")
    running.add_argument("--workers", default=_cpu_count(), metavar="N",
                         help="simulator processes at a time (default: the CPUs, here %(default)s)")
    running.add_argument("--timeout", default=60, metavar="SECONDS",
                         help="time limit of one case (default %(default)s)")
    running.add_argument("--store", metavar="FILE",
                         help="the SQLite store of results (default: WORK_DIR/<netlist name>.sqlite)")
    running.add_argument("--work-dir", default=".corvantide", metavar="DIR",
                         help="folder for the store and the workers' files (default %(default)s)")
    running.add_argument("--resume", action=argparse.BooleanOptionalAction, default=True,
                         help="take cases that already succeeded from the store instead of running them "
                              "again (default: --resume)")
    running.add_argument("--keep-files", choices=("none", "failed", "all"), default="none",
                         help="keep the case folders: none, of failed cases, or all (default %(default)s)")
    running.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="progress bar (default: shown when the batch runs longer than a second)")
    kept = running.add_mutually_exclusive_group()
    kept.add_argument("--save", metavar="V,W,...",
                      help="store only these vectors (each plot's scale with them) besides every scalar "
                           "(default: every vector)")
    kept.add_argument("--no-vectors", dest="no_vectors", action="store_true",
                      help="store only the scalars (.meas results and other one-point values)")
    farm = running.add_mutually_exclusive_group()
    farm.add_argument("--dask", metavar="ADDRESS",
                      help="run the cases on the Dask scheduler at ADDRESS (tcp://host:8786)")
    farm.add_argument("--cluster", choices=("slurm", "lsf", "pbs", "sge"),
                      help="start Dask workers as jobs of this queue system (dask-jobqueue, configured by "
                           "your jobqueue.yaml), adaptive up to --workers jobs")
    run.set_defaults(handler=command_run)

    show = commands.add_parser("show", help="summary of a stored batch",
                               description="Counts by status, wall time, the first failures, and min / "
                                           "median / max of every scalar result of a stored batch.")
    show.add_argument("store", metavar="STORE", help="the SQLite store")
    show.add_argument("--batch", type=int, metavar="ID", help="which run of the store (default: the latest)")
    show.set_defaults(handler=command_show)

    export = commands.add_parser(
        "export", help="write a stored batch as CSV or Parquet",
        description="One row per case: case_index, status, status_text, message, elapsed_seconds, "
                    "every parameter and every scalar result (each .meas under its own name).")
    export.add_argument("store", metavar="STORE", help="the SQLite store")
    export.add_argument("out", metavar="OUT", help="the file to write: .csv or .parquet")
    export.add_argument("--batch", type=int, metavar="ID", help="which run of the store (default: the latest)")
    export.set_defaults(handler=command_export)

    plot = commands.add_parser(
        "plot", help="PNG of a vector of some cases, or a histogram of a scalar",
        description="For a vector (v(out)): the selected cases overlaid over their plot's scale "
                    "(magnitude in dB and phase for complex data). For a scalar result (a .meas): "
                    "its histogram over the successful cases.")
    plot.add_argument("store", metavar="STORE", help="the SQLite store")
    plot.add_argument("vector", metavar="VECTOR", help="a vector or scalar name, as `corvantide show` lists them")
    plot.add_argument("-o", "--output", metavar="PNG", help="the PNG to write (default: <VECTOR>.png)")
    which = plot.add_mutually_exclusive_group()
    which.add_argument("--cases", metavar="I,J,...", help="case indices to overlay")
    which.add_argument("--first", type=int, default=10, metavar="N", help="overlay the first N cases (default 10)")
    plot.add_argument("--batch", type=int, metavar="ID", help="which run of the store (default: the latest)")
    plot.set_defaults(handler=command_plot)

    doctor = commands.add_parser("doctor", help="which simulators this machine has",
                                 description="Report the simulators Corvantide can find and the ngspice worker.")
    doctor.set_defaults(handler=command_doctor)

    from .cli_characterize import register
    from .cli_optimize import register as register_optimize

    register(commands, UsageError)
    register_optimize(commands, UsageError)
    return parser


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}{'' if number == 1 else 's'}"


def _cpu_count() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.handler(args))
    except UsageError as error:
        print(f"corvantide: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("corvantide: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        return EXIT_FAILED
    except _WriteFailed as error:
        print(f"corvantide: error: {error}", file=sys.stderr)
        return EXIT_FAILED


# -- run --------------------------------------------------------------------------------------


def _case_request(args: argparse.Namespace, lower_case: bool) -> CaseRequest:
    def name(text: str) -> str:
        if text.lower().startswith("lib:"):
            return "lib:" + text[4:]  # the library file's name keeps its case
        return text.lower() if lower_case else text

    try:
        request = CaseRequest(monte_carlo=args.monte_carlo, seed=args.seed)
        for text in args.sweeps:
            parameter, values = cli_parameters.parse_sweep(text)
            request.sweeps.append((name(parameter), values))
        for text in args.corners:
            corner, corner_values = cli_parameters.parse_corner(text)
            request.corners.append((corner, {name(key): value for key, value in corner_values.items()}))
        for text in args.distributions:
            parameter, distribution = cli_parameters.parse_distribution(text)
            request.distributions.append((name(parameter), distribution))
        return request
    except ParameterError as error:
        _fail_usage(str(error))


def command_run(args: argparse.Namespace) -> int:
    netlist = pathlib.Path(args.netlist)
    if not netlist.is_file():
        _fail_usage(f"netlist not found: {netlist}" if not netlist.exists() else f"not a file: {netlist}")
    simulator: Literal["ngspice", "spectre"] = args.simulator or (
        "spectre" if netlist.suffix.lower() == ".scs" else "ngspice")
    if args.dask:
        try:
            from .dask import check_scheduler_address
        except ImportError as error:
            _fail_usage(f"--dask needs Dask (pip install corvantide[dask]): {error}")
        try:
            check_scheduler_address(args.dask)
        except ValueError as error:
            _fail_usage(str(error))
    args.workers = _whole_number(args.workers, "--workers", 1, MAX_WORKERS)
    args.timeout = _whole_number(args.timeout, "--timeout", 1, MAX_TIMEOUT_SECONDS)
    args.monte_carlo = _whole_number(args.monte_carlo, "--monte-carlo", 1, MAX_SEED)
    args.seed = _whole_number(args.seed, "--seed", 0, MAX_SEED)
    request = _case_request(args, lower_case=simulator == "ngspice")
    try:
        cases = cli_parameters.build_cases(request)
    except ValueError as error:  # ParameterError, or a sampler's own check
        _fail_usage(str(error))

    from .batch import Batch
    from .resume import NetlistFileError, netlist_digest

    # A FIFO, a device or a huge file among the includes is refused before a worker starts.
    try:
        netlist_digest(netlist, simulator)
    except NetlistFileError as error:
        _fail_usage(str(error))
    save = None
    if args.save is not None:
        save = [name.strip() for name in args.save.split(",") if name.strip()]
        if not save:
            _fail_usage("--save needs vector names, e.g. --save out,in; --no-vectors stores scalars only")
    work_dir = pathlib.Path(args.work_dir)
    store = pathlib.Path(args.store) if args.store else work_dir / f"{netlist.stem}.sqlite"
    try:
        batch = Batch(netlist, simulator=simulator, workers=args.workers, store=store,
                      keep_files=args.keep_files, timeout_seconds=args.timeout, work_dir=work_dir,
                      progress=args.progress, store_vectors=not args.no_vectors, save=save)
    except (ValueError, OSError) as error:
        _fail_usage(str(error))
    with batch:
        try:
            cli_parameters.check_declared(request, list(batch.parameters))
            batch.check_cases(cases)  # a parameter declared twice, say: before anything runs
        except (ParameterError, ValueError, TypeError) as error:
            _fail_usage(str(error))
        if not (args.dask or args.cluster):
            # A netlist the workers refuse (a .control section, say) is a mistake found before any case runs.
            try:
                batch.start()
            except RuntimeError as error:
                _fail_usage(str(error))
        # After the netlist's checks, so that a mistake in it leaves no store behind.
        _open_run_store(batch)
        print(f"{netlist}: {_count(len(cases), 'case')} on {_count(args.workers, simulator + ' worker')}",
              flush=True)
        began = time.monotonic()
        try:
            if args.dask or args.cluster:
                from .dask import client_from_options

                with client_from_options(args.dask, args.cluster, jobs=args.workers) as client:
                    results = batch.run(cases, resume=args.resume, client=client)
            else:
                results = batch.run(cases, resume=args.resume)
        except KeyboardInterrupt:
            print(f"corvantide: interrupted; the finished cases are in {store}; run the same command "
                  f"again to resume", file=sys.stderr)
            return EXIT_INTERRUPTED
        except (RuntimeError, OSError, sqlite3.Error) as error:  # StoreError: a full disk, say
            print(f"corvantide: error: {error}", file=sys.stderr)
            return EXIT_FAILED
        wall = time.monotonic() - began
    from .cli_summary import failure_lines, missing_measure_lines, status_line, timing_line

    # The summary needs no vectors: read the cases without them.
    cases_done = results.store.cases(results.batch_id, vectors=False)
    skipped = sum(case.from_store for case in cases_done)
    lines = [status_line(cases_done, expected=len(results)), timing_line(len(cases_done) - skipped, wall, skipped)]
    lines += failure_lines(cases_done)
    lines += missing_measure_lines(cases_done)
    lines.append(f"store: {store}")
    print("\n".join(lines))
    return EXIT_OK if len(cases_done) == len(results) and all(case.ok for case in cases_done) else EXIT_FAILED


# -- show / export / plot ---------------------------------------------------------------------


def _open_run_store(batch: Any) -> None:
    """Opens (or creates) the run's store before anything runs: a store that is
    damaged, not ours, newer, read-only or in use by another run is a one-line
    error with status 2."""
    from .store import StoreError

    try:
        batch.store
    except StoreError as error:
        _fail_usage(str(error))


def _open_store(path_text: str) -> Any:
    """Opens a store read-only for show, export and plot: it is never written to."""
    from .store import StoreError, open_store

    path = pathlib.Path(path_text)
    if not path.is_file():
        _fail_usage(f"no store at {path}" + ("" if path.exists() else " (no such file)"))
    try:
        store = open_store(path)
    except StoreError as error:
        _fail_usage(str(error))
    if store.latest_batch() is None:
        store.close()
        _fail_usage(f"the store {path} holds no batch yet")
    return store


def _chosen_batch(store: Any, batch_id: int | None) -> int:
    if batch_id is None:
        return int(store.latest_batch())
    known = [int(row["id"]) for row in store.batches()]
    if batch_id not in known:
        _fail_usage(f"the store has no batch {batch_id}; it has: {', '.join(map(str, known))}")
    return batch_id


def command_show(args: argparse.Namespace) -> int:
    from ._store_file import WriterLock
    from ._store_queries import vector_names
    from .cli_summary import failure_lines, missing_measure_lines, scalar_table, status_line

    with _open_store(args.store) as store:
        batch_id = _chosen_batch(store, args.batch)
        summary = store.summary(batch_id)
        row = next(row for row in store.batches() if int(row["id"]) == batch_id)
        cases = store.cases(batch_id, vectors=False)
        # A run that holds the store's lock writes its latest batch; an earlier one was stopped.
        writer = WriterLock.holder(store.path) if summary.missing and batch_id == store.latest_batch() else None
        wall_seconds = _run_wall_seconds(store, batch_id, row["created"])
        vectors = vector_names(store, batch_id)
    generator = row["meta"].get("generator", "")
    seed = row["meta"].get("seed", row["meta"].get("monte_carlo", {}).get("seed"))
    version = row["simulator_version"] or row["simulator"]
    simulator = version if version.lower().startswith(row["simulator"]) else f"{row['simulator']} {version}"
    lines = [f"batch {batch_id} of {args.store}: {row['netlist_path']} on {simulator}, {row['created']}",
             f"cases made by {generator}" + (f", seed {seed}" if seed is not None else ""),
             status_line(cases, expected=summary.cases, writer=writer)]
    computed = sum(not case.from_store for case in cases)
    if wall_seconds is not None and computed:
        lines.append(f"wall time {wall_seconds:.1f} s from the run's start to its last stored case; "
                     f"{computed} cases computed in it ({computed / max(wall_seconds, 1e-9):.1f} cases/s)")
    lines += failure_lines(cases)
    lines += missing_measure_lines(cases)
    lines.append("")
    lines += scalar_table(cases)
    if vectors:
        lines.append("")
        lines.append("vectors: " + ", ".join(vectors))
    print("\n".join(lines))
    return EXIT_OK if summary.missing == 0 and all(case.ok for case in cases) else EXIT_FAILED


def _run_wall_seconds(store: Any, batch_id: int, created: str) -> float | None:
    """From the run's start (its row in ``batches``) to the last case it stored."""
    import datetime

    from ._store_queries import last_finished

    last = last_finished(store, batch_id)
    if last is None:
        return None
    return (datetime.datetime.fromisoformat(last) - datetime.datetime.fromisoformat(created)).total_seconds()


def command_export(args: argparse.Namespace) -> int:
    out = pathlib.Path(args.out)
    suffix = out.suffix.lower()
    if suffix not in (".csv", ".parquet", ".pq"):
        _fail_usage(f"cannot tell the format of {out}: name it .csv or .parquet")
    _check_output(out)
    with _open_store(args.store) as store:
        batch_id = _chosen_batch(store, args.batch)
        frame = store.to_pandas(batch_id=batch_id).reset_index()
    with _writing(out) as partial:
        if suffix == ".csv":
            frame.to_csv(partial, index=False)
        else:
            frame.to_parquet(partial, index=False)
    print(f"{out}: {len(frame)} cases, {len(frame.columns)} columns")
    return EXIT_OK


class _WriteFailed(Exception):
    """An output file that could not be written; nothing of it is left."""


@contextlib.contextmanager
def _writing(out: pathlib.Path) -> Iterator[pathlib.Path]:
    """A temporary file beside ``out``, renamed to ``out`` once complete;
    an OSError (a full disk, a read-only folder) becomes _WriteFailed."""
    from ._output import replaced_atomically

    try:
        with replaced_atomically(out) as partial:
            yield partial
    except OSError as error:
        raise _WriteFailed(f"cannot write {out} ({_os_reason(error)}); nothing was written") from error


def _os_reason(error: OSError) -> str:
    """The system's words for an OSError (pyarrow puts a long text of its own in strerror)."""
    if error.errno:
        return os.strerror(error.errno)
    return error.strerror or str(error)


def _check_output(out: pathlib.Path) -> None:
    if out.is_dir():
        _fail_usage(f"{out} is a folder: name a file to write")
    if not out.parent.is_dir():
        _fail_usage(f"no folder {out.parent} to write {out.name} into")


def command_plot(args: argparse.Namespace) -> int:
    from .cli_plot import plot_histogram, plot_vectors

    output = pathlib.Path(args.output) if args.output else pathlib.Path(_file_name(args.vector) + ".png")
    if output.suffix.lower() != ".png":
        _fail_usage(f"the plot is a PNG: name it {output.with_suffix('.png')}")
    _check_output(output)
    with _open_store(args.store) as store:
        batch_id = _chosen_batch(store, args.batch)
        cases = store.cases(batch_id, vectors=False)
        scalar_names = {name for case in cases for name in case.scalars}
        if args.vector in scalar_names:
            values = [case.scalars[args.vector] for case in cases if case.ok and args.vector in case.scalars]
            with _writing(output) as partial:
                plot_histogram(args.vector, values, partial, title=f"{args.vector}: {len(values)} cases")
            print(f"{output}: histogram of {args.vector} over {len(values)} cases")
            return EXIT_OK
        indices = _selected_cases(args, [case.index for case in cases])
        chosen = [store.case(index, batch_id) for index in indices]
    key = find_vector({key for case in chosen for key in case.vectors}, args.vector) or args.vector
    with_vector = [case for case in chosen if key in case.vectors]
    if not with_vector:
        known = sorted({key for case in chosen for key, array in case.vectors.items() if array.size > 1})
        _fail_usage(f"no vector or scalar '{args.vector}' in the selected cases; vectors: "
                    f"{', '.join(known) or '(none)'}; scalars: {', '.join(sorted(scalar_names)) or '(none)'}")
    with _writing(output) as partial:
        plot_vectors(key, with_vector, partial)
    print(f"{output}: {key} of {len(with_vector)} cases")
    return EXIT_OK


def _selected_cases(args: argparse.Namespace, stored: list[int]) -> list[int]:
    if args.cases:
        try:
            wanted = [int(item) for item in args.cases.split(",")]
        except ValueError:
            _fail_usage(f"--cases '{args.cases}': give case indices like 0,1,2")
        missing = sorted(set(wanted) - set(stored))
        if missing:
            _fail_usage(f"--cases: the batch has no stored case {missing[0]} (it has {len(stored)} cases)")
        return wanted
    if args.first < 1:
        _fail_usage(f"--first must be at least 1, not {args.first}")
    return stored[:args.first]


def _file_name(text: str) -> str:
    cleaned = "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in text).strip("_")
    return cleaned or "plot"


# -- doctor -----------------------------------------------------------------------------------


def command_doctor(args: argparse.Namespace) -> int:
    import corvantide

    from ._worker_program import worker_executable as _worker_executable

    print(corvantide.doctor())
    worker = _worker_executable()
    print(f"ngspice worker: {worker}" if worker else
          "ngspice worker: not found (install the package, or set CORVANTIDE_NGSPICE_WORKER)")
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
