"""The ``characterize`` and ``report`` commands.

``corvantide characterize SPEC`` runs a characterisation file's cases (see
``corvantide_batch.spec_file`` and docs/characterization_file.md) and writes its
datasheet as HTML, Markdown and JSON; it prints the table of limits and a
verdict line per spec. ``--junit FILE`` also writes the verdicts as JUnit XML
(a test per spec and condition); ``--json`` prints the verdicts as JSON on
standard output (the table and the other lines then go to standard error).
Exit status: 0 when every case ran and every spec passed, 1 when a case failed
or a spec did not pass, 2 for a mistake in the characterisation file or the
command line (one line; nothing but at most the first case ran), 130 after
Ctrl-C (the finished cases are in the store; the same command resumes).

``corvantide report STORE`` writes the same page for a stored batch, with
every scalar as a measure and no limits.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sqlite3
import sys
import time
from typing import Any

from .report.record import Datasheet
from .report.tables import SPEC_HEADER, spec_rows, verdict_headline, verdict_lines

__all__ = ["register", "spec_table"]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

FILE_REFERENCE = "docs/characterization_file.md"
HELP_EPILOG = (f"The characterisation file's keys, each with its type, default and an example: {FILE_REFERENCE} "
               "(in the source tree; also in corvantide_batch.spec_file's docstring).")


def register(commands: Any, usage_error: type[Exception]) -> None:
    """Adds the two commands to the ``corvantide`` parser's subcommands."""
    characterize = commands.add_parser(
        "characterize", help="run a characterisation file: yield, limits, sensitivities and a datasheet page",
        description="Run a characterisation file's conditions and Monte Carlo on the netlist, check every measure "
                    "against its limits and write the datasheet (HTML, Markdown, JSON). Corner conditions pass or "
                    "fail one by one; Monte Carlo conditions by their yield.",
        epilog=HELP_EPILOG)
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
    characterize.add_argument("--junit", metavar="FILE",
                              help="also write the verdicts as JUnit XML: a test per spec and condition")
    characterize.add_argument("--json", action="store_true",
                              help="print the verdicts as JSON on standard output (the table goes to standard error)")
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
    """The limits table as fixed-width text, then the verdict lines."""
    rows = [SPEC_HEADER, *spec_rows(sheet)]
    widths = [max(len(row[column]) for row in rows) for column in range(len(SPEC_HEADER))]
    lines = ["  ".join(cell.rjust(width) if column else cell.ljust(width)
                       for column, (cell, width) in enumerate(zip(row, widths))) for row in rows]
    lines.insert(1, "-" * len(lines[0]))
    headline = [verdict_headline(sheet)] if sheet.verdict not in ("", "no limits") else []
    return "\n".join([*lines, *verdict_lines(sheet), *headline])


def command_characterize(args: argparse.Namespace, usage_error: type[Exception]) -> int:
    from .characterize import characterize
    from .spec_file import SpecError, load_spec

    if args.workers is not None and args.workers < 1:
        raise usage_error(f"--workers must be at least 1, not {args.workers}")
    try:
        spec = load_spec(args.spec)
    except SpecError as error:
        raise usage_error(str(error)) from None
    junit = pathlib.Path(args.junit) if args.junit else None
    if junit is not None and (junit.is_dir() or not junit.parent.is_dir()):
        where = "a folder" if junit.is_dir() else f"no such folder: {junit.parent}"
        raise usage_error(f"--junit {junit}: {where}")
    human = sys.stderr if args.json else sys.stdout
    print(_plan(spec), file=human, flush=True)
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
    passed = found.passed and sheet.failed_cases == 0
    print(spec_table(sheet), file=human)
    print(f"{sheet.case_count} cases ({sheet.failed_cases} failed) in {time.monotonic() - began:.1f} s; "
          f"datasheet: {found.paths['html']} (also .md, .json); store: {sheet.store}", file=human)
    if junit is not None:
        from .report.ci import render_junit

        try:
            junit.write_text(render_junit(sheet), encoding="utf-8")
        except OSError as error:
            print(f"corvantide: error: cannot write {junit}: {error.strerror or error}", file=sys.stderr)
            return EXIT_FAILED
        print(f"JUnit: {junit}", file=human)
    if args.json:
        from .report.ci import verdict_record

        print(json.dumps(verdict_record(sheet, passed), indent=1, allow_nan=False))
    return EXIT_OK if passed else EXIT_FAILED


def _plan(spec: Any) -> str:
    """"Title: 9 corner conditions + 1 Monte Carlo condition x 30 draws = 39 cases of ring.cir, 2 measures"."""
    corners = sum(not spec.runs_draws(c) for c in spec.conditions)
    monte = len(spec.conditions) - corners
    count = corners + monte * spec.monte_carlo_count
    parts = []
    if corners:
        parts.append(f"{corners} corner condition{'s' if corners != 1 else ''}")
    if monte:
        parts.append(f"{monte} Monte Carlo condition{'s' if monte != 1 else ''} x {spec.monte_carlo_count} draws")
    return (f"{spec.title}: {' + '.join(parts)} = {count} case{'s' if count != 1 else ''} of {spec.netlist.name}, "
            f"{len(spec.measures)} measures")


def command_report(args: argparse.Namespace, usage_error: type[Exception]) -> int:
    from .characterize import datasheet_from_store
    from .report import write_datasheet
    from ._store_queries import batch_count
    from .store import StoreError, open_store

    path = pathlib.Path(args.store)
    if not path.is_file():
        raise usage_error(f"no store at {path}" + ("" if path.exists() else " (no such file)"))
    try:
        store = open_store(path)  # read-only, checked: damaged, foreign and newer files are a StoreError
        batch_count(store)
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
