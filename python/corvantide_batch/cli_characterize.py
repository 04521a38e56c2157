"""The ``characterize`` and ``report`` commands.

``corvantide characterize SPEC`` runs a characterisation file's cases (see
``corvantide_batch.spec_file``) and writes its datasheet as HTML, Markdown
and JSON; it prints the table of limits and results. Exit status: 0 when every case ran and
every spec passed, 1 when a case failed or a spec did not pass, 2 for a
mistake in the characterisation file or the command line (one line; nothing but at most
the first case ran), 130 after Ctrl-C (the finished cases are in the store;
the same command resumes).

``corvantide report STORE`` writes the same page for a stored batch, with
every scalar as a measure and no limits.
"""

from __future__ import annotations

import argparse
import pathlib
import sqlite3
import sys
import time
from typing import Any

from .report.record import Datasheet
from .report.tables import SPEC_HEADER, spec_rows

__all__ = ["register", "spec_table"]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def register(commands: Any, usage_error: type[Exception]) -> None:
    """Adds the two commands to the ``corvantide`` parser's subcommands."""
    characterize = commands.add_parser(
        "characterize", help="run a characterisation file: yield, limits, sensitivities and a datasheet page",
        description="Run a characterisation file's conditions and Monte Carlo on the netlist, check every measure "
                    "against its limits and write the datasheet (HTML, Markdown, JSON).")
    characterize.add_argument("spec", metavar="FILE", help="the characterisation file (TOML): netlist, conditions, measures, limits")
    characterize.add_argument("-o", "--out", metavar="STEM",
                              help="datasheet files STEM.html, STEM.md, STEM.json; STEM.html names the same (default: beside the characterisation "
                                   "file, <spec>.datasheet.*)")
    characterize.add_argument("--workers", type=int, metavar="N", help="simulator processes (default: as the characterisation file says)")
    characterize.add_argument("--store", metavar="FILE", help="the SQLite store (default: as the characterisation file says)")
    characterize.add_argument("--resume", action=argparse.BooleanOptionalAction, default=True,
                              help="take cases that already succeeded from the store (default: --resume)")
    characterize.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                              help="progress bar (default: shown when the batch runs longer than a second)")
    characterize.add_argument("--dask", metavar="ADDRESS", help="run the cases on the Dask scheduler at ADDRESS")
    characterize.set_defaults(handler=lambda args: command_characterize(args, usage_error))

    report = commands.add_parser(
        "report", help="datasheet page of a stored batch (no limits)",
        description="Write the datasheet page (HTML, Markdown, JSON) of a stored batch: every scalar's "
                    "statistics per condition, histograms and sensitivities, without limits.")
    report.add_argument("store", metavar="STORE", help="the SQLite store")
    report.add_argument("-o", "--out", metavar="STEM", help="files STEM.html, .md, .json; STEM.html names the same (default: beside the store)")
    report.add_argument("--batch", type=int, metavar="ID", help="which run of the store (default: the latest)")
    report.add_argument("--waveform", metavar="VECTOR", default="",
                        help="overlay this vector of the first and extreme cases (default: none)")
    report.set_defaults(handler=lambda args: command_report(args, usage_error))


DATASHEET_SUFFIXES = (".html", ".md", ".json")


def datasheet_stem(text: str) -> pathlib.Path:
    """The stem of the datasheet files from ``-o``: ``page`` and ``page.html``
    (or ``.md``, ``.json``, as users type it) both mean page.html, page.md, page.json."""
    path = pathlib.Path(text)
    return path.with_suffix("") if path.suffix.lower() in DATASHEET_SUFFIXES else path


def spec_table(sheet: Datasheet) -> str:
    """The limits table as fixed-width text."""
    rows = [SPEC_HEADER, *spec_rows(sheet)]
    widths = [max(len(row[column]) for row in rows) for column in range(len(SPEC_HEADER))]
    lines = ["  ".join(cell.rjust(width) if column else cell.ljust(width)
                       for column, (cell, width) in enumerate(zip(row, widths))) for row in rows]
    lines.insert(1, "-" * len(lines[0]))
    for item in sheet.yields:
        lines.append(f"yield {item.name}: {item.passed}/{item.total} = {100 * item.value:.2f} % "
                     f"[{100 * item.low:.2f} %, {100 * item.high:.2f} %] at {100 * sheet.confidence:g} % confidence")
    return "\n".join(lines)


def command_characterize(args: argparse.Namespace, usage_error: type[Exception]) -> int:
    from .characterize import characterize
    from .spec_file import SpecError, load_spec

    if args.workers is not None and args.workers < 1:
        raise usage_error(f"--workers must be at least 1, not {args.workers}")
    try:
        spec = load_spec(args.spec)
    except SpecError as error:
        raise usage_error(str(error)) from None
    count = len(spec.conditions) * max(1, spec.monte_carlo_count)
    print(f"{spec.title}: {len(spec.conditions)} conditions x {max(1, spec.monte_carlo_count)} cases = {count} "
          f"cases of {spec.netlist.name}, {len(spec.measures)} measures", flush=True)
    out = datasheet_stem(args.out) if args.out else None
    began = time.monotonic()
    try:
        if args.dask:
            from .dask import client_from_options

            with client_from_options(args.dask, None, jobs=args.workers or spec.workers) as client:
                found = characterize(spec, out=out, workers=args.workers, store=args.store,
                                     resume=args.resume, progress=args.progress, client=client)
        else:
            found = characterize(spec, out=out, workers=args.workers, store=args.store, resume=args.resume,
                                 progress=args.progress)
    except SpecError as error:
        raise usage_error(str(error)) from None
    except ImportError as error:  # scipy or plotly missing: the message says what to install
        print(f"corvantide: error: {error}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("corvantide: interrupted; the finished cases are in the store; run the same command again to "
              "resume", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (RuntimeError, OSError, sqlite3.Error) as error:  # StoreError: a store in use, damaged or full
        print(f"corvantide: error: {error}", file=sys.stderr)
        return EXIT_FAILED
    sheet = found.datasheet
    print(spec_table(sheet))
    print(f"{sheet.case_count} cases ({sheet.failed_cases} failed) in {time.monotonic() - began:.1f} s; "
          f"datasheet: {found.paths['html']} (also .md, .json); store: {sheet.store}")
    return EXIT_OK if found.passed and sheet.failed_cases == 0 else EXIT_FAILED


def command_report(args: argparse.Namespace, usage_error: type[Exception]) -> int:
    from .characterize import datasheet_from_store
    from .report import write_datasheet
    from .store import StoreError, open_store

    path = pathlib.Path(args.store)
    if not path.is_file():
        raise usage_error(f"no store at {path}" + ("" if path.exists() else " (no such file)"))
    try:
        store = open_store(path)  # read-only, checked: damaged, foreign and newer files are a StoreError
        store.connection.execute("SELECT count(*) FROM batches").fetchone()
    except StoreError as error:
        raise usage_error(str(error)) from None
    except Exception as error:  # sqlite3.DatabaseError for a file that is no store
        raise usage_error(f"{path} is not a corvantide store: {error}") from None
    with store:
        known = [int(row["id"]) for row in store.batches()]
        if not known:
            raise usage_error(f"the store {path} holds no batch yet")
        if args.batch is not None and args.batch not in known:
            raise usage_error(f"the store has no batch {args.batch}; it has: {', '.join(map(str, known))}")
        try:
            sheet = datasheet_from_store(store, args.batch, waveform_vector=args.waveform)
        except ImportError as error:
            print(f"corvantide: error: {error}", file=sys.stderr)
            return EXIT_FAILED
        stem = datasheet_stem(args.out) if args.out else path.with_name(path.stem + ".report")
        try:
            paths = write_datasheet(sheet, stem)
        except ImportError as error:
            print(f"corvantide: error: {error}", file=sys.stderr)
            return EXIT_FAILED
        except OSError as error:
            print(f"corvantide: error: cannot write {stem}: {error.strerror or error}", file=sys.stderr)
            return EXIT_FAILED
    print(spec_table(sheet))
    print(f"datasheet: {paths['html']} (also .md, .json)")
    return EXIT_OK
