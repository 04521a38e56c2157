"""The ``optimize`` command.

``corvantide optimize SPEC`` sizes the ``[design]`` variables of a
characterisation file so that every measure meets its limits at every
condition with the best ``[objective]`` (see ``corvantide_batch.optimize``),
then characterises the best design (with its Monte Carlo yield when the file
asks for one) and writes ``STEM.json`` and ``STEM.html``. It prints the best
design, its measures at its worst condition and, with a yield, the yield.
Exit status: 0 when a feasible design was found, 1 when none was (or a
library is missing), 2 for a mistake in the characterisation file or the command
line (one line: the file, its line and the key), 130 after Ctrl-C (every
finished simulation is in the store; the same command continues the study).
"""

from __future__ import annotations

import argparse
import sqlite3
import sys
from typing import Any

from .cli_characterize import spec_table
from .cli_parameters import format_number

__all__ = ["register"]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130


def register(commands: Any, usage_error: type[Exception]) -> None:
    """Adds ``optimize`` to the ``corvantide`` parser's subcommands."""
    command = commands.add_parser(
        "optimize", help="size a characterisation file's [design] to meet every limit at every condition",
        description="Search the [design] variables of a characterisation file for the best [objective] that "
                    "meets every measure's limits at every condition, then characterise the best design and "
                    "write STEM.json and STEM.html.")
    command.add_argument("spec", metavar="FILE",
                         help="the characterisation file (TOML) with [design], [objective] and [optimize] tables")
    command.add_argument("--budget", type=int, metavar="N", help="simulations (default: as [optimize] says)")
    command.add_argument("--seed", type=int, metavar="N", help="the search's seed (default: as [optimize] says)")
    command.add_argument("-o", "--out", metavar="STEM",
                         help="files STEM.json and STEM.html (default: beside the file, <spec>.optimize.*)")
    command.add_argument("--workers", type=int, metavar="N",
                         help="simulator processes (default: as the characterisation file says)")
    command.add_argument("--store", metavar="FILE",
                         help="the SQLite store (default: as the file says, else <spec>.optimize.sqlite)")
    command.add_argument("--dask", metavar="ADDRESS", help="run the simulations on the Dask scheduler at ADDRESS")
    command.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="progress bar (default: shown when the search runs longer than a second)")
    command.set_defaults(handler=lambda args: command_optimize(args, usage_error))


def command_optimize(args: argparse.Namespace, usage_error: type[Exception]) -> int:
    from .optimize import optimize
    from .spec_file import SpecError, load_spec

    for name in ("budget", "workers"):
        value = getattr(args, name)
        if value is not None and value < 1:
            raise usage_error(f"--{name} must be at least 1, not {value}")
    if args.seed is not None and args.seed < 0:
        raise usage_error(f"--seed must be at least 0, not {args.seed}")
    try:
        spec = load_spec(args.spec)
    except SpecError as error:
        raise usage_error(str(error)) from None
    if spec.sizing is None:
        raise usage_error(f"{spec.path}: design: no [design] table: add the netlist parameters to size, "
                          "e.g. [design] w1 = { min = \"1u\", max = \"50u\", scale = \"log\" }")
    budget = args.budget or spec.sizing.budget
    print(f"{spec.title}: {len(spec.sizing.variables)} variables, {len(spec.conditions)} conditions, "
          f"budget {budget} simulations of {spec.netlist.name}", flush=True)
    options = dict(out=args.out, budget=args.budget, seed=args.seed, workers=args.workers, store=args.store,
                   progress=args.progress)
    try:
        if args.dask:
            from .dask import client_from_options

            with client_from_options(args.dask, None, jobs=args.workers or spec.workers) as client:
                found = optimize(spec, client=client, **options)  # type: ignore[arg-type]
        else:
            found = optimize(spec, **options)  # type: ignore[arg-type]
    except SpecError as error:
        raise usage_error(str(error)) from None
    except ImportError as error:  # optuna, scipy or plotly missing: the message says what to install
        print(f"corvantide: error: {error}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("corvantide: interrupted; the finished simulations are in the store; run the same command again "
              "to continue the study", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (RuntimeError, OSError, sqlite3.Error) as error:  # StoreError: a store in use, damaged or full
        print(f"corvantide: error: {error}", file=sys.stderr)
        return EXIT_FAILED
    assert found.spec.sizing is not None
    objective = found.spec.sizing.objectives[0]
    feasible = sum(member.feasible for member in found.candidates)
    print(f"{found.simulations} simulations ({found.simulated} run now, the others from the store), "
          f"{len(found.candidates)} candidates, {feasible} feasible, in {found.seconds:.1f} s")
    if found.best is None:
        print(f"no feasible design within {found.budget} simulations; {found.paths['html']}")
        return EXIT_FAILED
    best = found.best
    print(f"first feasible design after {found.first_feasible} simulations")
    print(f"best {objective.measure} = {format_number(best.objective[0] or 0.0)} (candidate {best.number}): "
          + ", ".join(f"{name}={format_number(value)}" for name, value in best.design.items()))
    if found.datasheet is not None:
        print(spec_table(found.datasheet))
    print(f"search: {found.paths['html']} (also .json); datasheet of the best design: "
          f"{found.paths.get('datasheet_html', '-')}")
    return EXIT_OK
