"""The census: every real deck run by ``ngspice -b`` and by the workers, side by side.

Each deck of a corpus (by default ngspice 39.3's own tests and examples in
``../shared/testdata/ngspice-39.3-decks``) is copied with its folder into a
folder of our own and run twice:

- by ``ngspice -b`` in its folder; a deck without a control section (in it
  or in a file it includes) with ``-r`` too, whose rawfile is then the
  reference for its vectors (batch mode runs such a deck's analyses only for
  ``-r`` or an output line);
- by the workers: ``corvantide_batch.Batch`` (its checks, then its compiled
  runner, whose results keep the case's output).

Both get the same seed: a deck without an ``.option seed`` of its own gets
``.option seed=1`` after its title for ``ngspice -b``, and the case key
``seed=1`` for the workers. Then status, every printed ``name = value`` (the
control section's ``print``, ``echo``, ``.meas`` results), and the vectors
(bit for bit, where the rawfile is a valid reference) are compared.

    .venv/bin/python tests/tools/ngspice_census.py [--corpus DIR] [--jobs 2] [--list]

prints the table: decks ``ngspice -b`` runs, and of those the ones the workers
run with the same values, fail, refuse, or run with other values; the decks
``ngspice -b`` itself fails, and those whose values differ between two runs
of ``ngspice -b`` itself, are counted apart. ``--list`` names every deck with
its verdict and the first difference.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterable, Sequence

import numpy as np

def default_corpus() -> pathlib.Path:
    """$CORVANTIDE_TESTDATA/ngspice-39.3-decks, else the first ``shared/testdata`` beside the
    checkout or a folder above it (worktrees lie deeper than the main checkout)."""
    name = "ngspice-39.3-decks"
    if os.environ.get("CORVANTIDE_TESTDATA"):
        return pathlib.Path(os.environ["CORVANTIDE_TESTDATA"]) / name
    root = pathlib.Path(__file__).resolve().parents[2]
    for folder in root.parents:
        if (folder / "shared" / "testdata" / name).is_dir():
            return folder / "shared" / "testdata" / name
    return root.parent / "shared" / "testdata" / name


DEFAULT_CORPUS = default_corpus()
DECK_SUFFIXES = (".cir", ".sp", ".net", ".deck")
SEED = 1
TIMEOUT_SECONDS = 60

# Verdicts.
SAME = "same"            # the workers run it, with the same status and values
FAIL = "fail"            # ngspice -b runs it, the workers fail it
REFUSE = "refuse"        # the workers refuse it before running
DIFFER = "differ"        # both run it, values differ
NGSPICE_FAILS = "ngspice -b fails"
NGSPICE_VARIES = "ngspice -b varies"  # two runs of ngspice -b differ, so no run is the reference

_ANALYSIS = re.compile(r"^\s*\.(tran|ac|dc|op|noise|tf|sens|pz|disto|pss|sp)\b", re.IGNORECASE | re.MULTILINE)
_CONTROL = re.compile(r"^\s*\.control\b", re.IGNORECASE | re.MULTILINE)
_SEED = re.compile(r"^\s*\.opt\w*\s.*\bseed\s*=", re.IGNORECASE | re.MULTILINE)
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_PRINTED = re.compile(r"^\s*([A-Za-z_][\w.#()\[\]@:,+-]*)\s*=\s*(" + _NUMBER + r")(?=\s|,|$)")
# ngspice -b failed the deck itself: these end or abort what it runs.
_NGSPICE_FAILED = re.compile(r"run simulation\(s\) aborted|Error on line|cannot recover|Circuit not parsed"
                             r"|Fatal error|doAnalyses:.*(?:too small|failed)|no circuit loaded"
                             r"|Simulation interrupted due to error", re.IGNORECASE)


@dataclasses.dataclass
class Run:
    """One side's outcome."""

    ok: bool
    reason: str = ""
    printed: dict[str, list[str]] = dataclasses.field(default_factory=dict)
    scalars: dict[str, float] = dataclasses.field(default_factory=dict)
    plots: list[tuple[str, dict[str, np.ndarray]]] = dataclasses.field(default_factory=list)
    refused: bool = False


@dataclasses.dataclass
class Verdict:
    deck: str
    verdict: str
    detail: str = ""
    seconds: float = 0.0


def find_decks(corpus: pathlib.Path) -> list[pathlib.Path]:
    """Every file of the corpus that is a deck: a netlist suffix, and an analysis or a control section."""
    decks = []
    for path in sorted(corpus.rglob("*")):
        if path.suffix.lower() not in DECK_SUFFIXES or not path.is_file():
            continue
        text = path.read_text(errors="replace")
        if _ANALYSIS.search(text) or _CONTROL.search(text):
            decks.append(path)
    return decks


def printed_values(output: str) -> dict[str, list[str]]:
    """Every ``name = value`` line, the value's text as printed, by lower-case name in order."""
    found: dict[str, list[str]] = {}
    for line in output.splitlines():
        match = _PRINTED.match(line)
        # "Stack = 0 bytes." is ngspice's own report of its resources at the end of batch mode.
        if match and not line[match.end():].lstrip().startswith("bytes"):
            found.setdefault(match.group(1).lower(), []).append(match.group(2))
    return found


def _plain(name: str) -> str:
    """A vector's name as both sides can match it: lower case, v(x) as x, i(v1) as v1#branch,
    and an XSPICE port current a4#branch_2_0, a transmission line's y1#branch2 or a coupled
    line's p1#branch2_1 as a4#branch, y1#branch and p1#branch, as the rawfile writes them (i(a4),
    i(y1), i(p1): of a device's several currents only the last is in the rawfile, and it is the
    last of the plot's here too)."""
    name = re.sub(r"#branch(_\d+_\d+|\d+_\d+|\d+)$", "#branch", name.lower())
    for prefix, suffix in (("v(", ""), ("i(", "#branch")):
        inner = name[2:-1]
        if name.startswith(prefix) and name.endswith(")") and "," not in inner and inner.count("(") == inner.count(")"):
            return inner + suffix
    return name


def copy_corpus(corpus: pathlib.Path, into: pathlib.Path) -> pathlib.Path:
    """The corpus copied, so that nothing is ever written beside the originals."""
    target = into / "corpus"
    shutil.copytree(corpus, target, symlinks=True)
    return target


def seeded_text(text: str) -> str | None:
    """The deck with ``.option seed`` after its title, or None when it sets a seed of its own."""
    if _SEED.search(text):
        return None
    title, _, rest = text.partition("\n")
    return f"{title}\n.option seed={SEED}\n{rest}"


def has_control_section(deck: pathlib.Path, text: str) -> bool:
    """A control section in the deck or in a file it includes: batch mode then runs the section,
    and what -r writes is no reference for the section's own analyses."""
    from corvantide_batch.resume import NetlistFileError, included_files

    if _CONTROL.search(text):
        return True
    try:
        files = included_files(deck, "ngspice")
    except NetlistFileError:
        return False
    return any(_CONTROL.search(path.read_text(errors="replace")) for path in files if path.is_file())


def run_reference(deck: pathlib.Path) -> Run:
    """``ngspice -b`` of the deck in its folder (and with ``-r`` when it has no control section)."""
    from corvantide_batch import read_rawfile

    text = deck.read_text(errors="replace")
    seeded = seeded_text(text)
    reference = deck.with_name(deck.stem + ".census-reference" + deck.suffix)
    reference.write_text(seeded if seeded is not None else text)
    rawfile = deck.with_name(deck.stem + ".census.raw")
    has_control = has_control_section(deck, text)

    def ngspice_b(*options: str) -> subprocess.CompletedProcess[bytes]:
        return subprocess.run(["ngspice", "-b", *options, reference.name], cwd=deck.parent, capture_output=True,
                              timeout=TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, check=False)

    try:
        # What batch mode prints comes from a plain run: with -r it runs the analyses a second
        # time for its output lines, and prints their measures twice.
        done = ngspice_b()
        raw_run = ngspice_b("-r", rawfile.name) if not has_control else None
    except subprocess.TimeoutExpired:
        return Run(False, f"timeout after {TIMEOUT_SECONDS} s")
    finally:
        reference.unlink(missing_ok=True)
    output = done.stdout.decode(errors="replace")
    errors = done.stderr.decode(errors="replace")
    printed = printed_values(output)
    if raw_run is not None:
        # Without a control section the workers run the analyses as -r does: its run decides.
        # A plain run may refuse what -r runs (an analysis with nothing to print): then only
        # the vectors are compared.
        if done.returncode < 0 or _NGSPICE_FAILED.search(output + errors):
            printed = {}
        done = raw_run
        output = raw_run.stdout.decode(errors="replace")
        errors = raw_run.stderr.decode(errors="replace")
    if done.returncode < 0 or _NGSPICE_FAILED.search(output + errors):
        line = next((line for line in (output + errors).splitlines() if _NGSPICE_FAILED.search(line)), "")
        return Run(False, f"exit {done.returncode}: {line.strip()}"[:200])
    run = Run(True, printed=printed)
    if not has_control and rawfile.exists():
        try:
            run.plots = [(plot.name, {_plain(n): np.asarray(v) for n, v in plot.vectors.items()})
                         for plot in read_rawfile(rawfile)]
        except ValueError:
            run.plots = []
        rawfile.unlink()
    return run


def run_workers(deck: pathlib.Path, work: pathlib.Path) -> Run:
    """The deck through ``corvantide_batch.Batch``: its checks, then its compiled runner."""
    import warnings

    import corvantide_batch as cb
    from corvantide_batch.case_keys import native_case

    text = deck.read_text(errors="replace")
    case: dict[str, object] = {} if seeded_text(text) is None else {"seed": SEED}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            batch = cb.Batch(deck, workers=1, store=work / "store.sqlite", work_dir=work, progress=False,
                             timeout_seconds=TIMEOUT_SECONDS)
    except (ValueError, OSError, RuntimeError) as error:
        return Run(False, str(error).splitlines()[0][:200] if str(error) else type(error).__name__, refused=True)
    with batch:
        try:
            check = getattr(batch, "check_cases", None)  # an older package has none
            if check is not None:
                check([case])
            batch.start()
        except (ValueError, TypeError, RuntimeError) as error:
            return Run(False, str(error).splitlines()[0][:200], refused=True)
        native = batch.native
        native.submit([native_case(case)])
        finished: list = []
        deadline = time.monotonic() + 2 * TIMEOUT_SECONDS + 30
        while not finished and time.monotonic() < deadline:
            finished += native.wait(1.0)
        if not finished:
            return Run(False, "no result")
        result = finished[0]
        log = result.log
        if result.status != 0:
            return Run(False, f"{result.status_text}: {result.message.splitlines()[0] if result.message else ''}"[:200],
                       printed=printed_values(log))
        run = Run(True, printed=printed_values(log))
        for plot in result.plots:
            vectors = {_plain(n): np.asarray(v) for n, v in plot.vectors.items()}
            run.plots.append((plot.name, vectors))
            for name, values in vectors.items():
                if values.shape == (1,) and not np.iscomplexobj(values):
                    run.scalars[name] = float(values[0])
        return run


def _close(text: str, value: float) -> bool:
    printed = float(text)
    return printed == value or math.isclose(printed, value, rel_tol=5e-6, abs_tol=1e-300)


def _same_print(reference: str, mine: str) -> bool:
    """A value the workers print with more digits (a measure in full precision) is the same as
    ngspice -b's when it rounds to ngspice -b's text at its number of digits."""
    if reference == mine:
        return True
    mantissa = re.match(r"[-+]?(\d*)\.?(\d*)(?:[eE][-+]?\d+)?$", reference.strip())
    try:
        printed, value = float(reference), float(mine)
    except ValueError:
        return False
    if mantissa is None:
        return False
    digits = len((mantissa.group(1) + mantissa.group(2)).lstrip("0")) or 1
    return float(f"{value:.{digits - 1}e}") == printed


def compare(reference: Run, ours: Run) -> tuple[str, str]:
    """The verdict and its first reason."""
    if not reference.ok:
        return NGSPICE_FAILS, reference.reason
    if ours.refused:
        return REFUSE, ours.reason
    if not ours.ok:
        return FAIL, ours.reason
    for name, texts in reference.printed.items():
        mine = ours.printed.get(name)
        if mine is not None:
            if len(mine) != len(texts) or not all(map(_same_print, texts, mine)):
                return DIFFER, f"{name} printed {texts[:3]} by ngspice -b, {mine[:3]} by the workers"
        elif name in ours.scalars:
            if not _close(texts[-1], ours.scalars[name]):
                return DIFFER, f"{name} = {texts[-1]} by ngspice -b, {ours.scalars[name]!r} by the workers"
        else:
            return DIFFER, f"{name} printed by ngspice -b, not by the workers"
    for index, (plot_name, vectors) in enumerate(reference.plots):
        if index >= len(ours.plots):
            return DIFFER, f"the workers gave {len(ours.plots)} plots, the rawfile {len(reference.plots)}"
        _, mine_vectors = ours.plots[index]
        for name, values in vectors.items():
            mine = mine_vectors.get(name)
            if mine is None:
                return DIFFER, f"plot {plot_name}: no vector {name} from the workers"
            if mine.shape != values.shape:
                return DIFFER, f"plot {plot_name}: {name} has {mine.size} points, the rawfile {values.size}"
            if not np.array_equal(mine, values):
                gap = float(np.max(np.abs(mine - values)) / max(float(np.max(np.abs(values))), 1e-300))
                return DIFFER, f"plot {plot_name}: {name} differs (largest gap {gap:.3g} of its largest value)"
    return SAME, ""


def census_of(deck: pathlib.Path, corpus: pathlib.Path, scratch: pathlib.Path) -> Verdict:
    """One deck's verdict; the deck lies in a copy of the corpus."""
    began = time.monotonic()
    reference = run_reference(deck)
    work = pathlib.Path(tempfile.mkdtemp(prefix="census-", dir=scratch))
    try:
        ours = run_workers(deck, work) if reference.ok else Run(False, "not run")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    verdict, detail = compare(reference, ours)
    if verdict == DIFFER:
        # A deck that draws from a generator no seed governs (transient noise) prints other
        # values in every run of ngspice -b itself.
        again = run_reference(deck)
        if again.ok and compare(reference, again)[0] != SAME:
            verdict = NGSPICE_VARIES
    if verdict == NGSPICE_FAILS:
        # What the workers make of a deck ngspice -b fails is reported apart, not judged.
        detail = reference.reason
    return Verdict(str(deck.relative_to(corpus)), verdict, detail, time.monotonic() - began)


def table(verdicts: Sequence[Verdict]) -> str:
    counts = {name: sum(v.verdict == name for v in verdicts)
              for name in (SAME, FAIL, REFUSE, DIFFER, NGSPICE_FAILS, NGSPICE_VARIES)}
    runs = len(verdicts) - counts[NGSPICE_FAILS] - counts[NGSPICE_VARIES]
    return "\n".join([
        f"decks: {len(verdicts)}",
        f"ngspice -b runs: {runs}",
        f"  workers run with the same values: {counts[SAME]}",
        f"  workers fail: {counts[FAIL]}",
        f"  workers refuse: {counts[REFUSE]}",
        f"  values differ: {counts[DIFFER]}",
        f"ngspice -b fails (apart): {counts[NGSPICE_FAILS]}",
        f"ngspice -b varies from run to run (apart): {counts[NGSPICE_VARIES]}",
    ])


def run_census(corpus: pathlib.Path, decks: Iterable[pathlib.Path] | None = None, jobs: int = 2) -> list[Verdict]:
    with tempfile.TemporaryDirectory(prefix="corvantide-census-") as scratch_text:
        scratch = pathlib.Path(scratch_text)
        copied = copy_corpus(corpus, scratch)
        chosen = [copied / deck.relative_to(corpus) for deck in decks] if decks is not None else find_decks(copied)
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            return list(pool.map(lambda deck: census_of(deck, copied, scratch), chosen))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=pathlib.Path, default=DEFAULT_CORPUS)
    parser.add_argument("--jobs", type=int, default=2, help="decks at a time (default 2)")
    parser.add_argument("--list", action="store_true", help="name every deck with its verdict")
    parser.add_argument("decks", nargs="*", type=pathlib.Path, help="only these decks (paths in the corpus)")
    args = parser.parse_args(argv)
    if not args.corpus.is_dir():
        print(f"no corpus at {args.corpus}", file=sys.stderr)
        return 2
    corpus = args.corpus.resolve()
    decks = [corpus / deck for deck in args.decks] if args.decks else None
    began = time.monotonic()
    verdicts = run_census(corpus, decks, jobs=max(1, args.jobs))
    if args.list:
        for verdict in verdicts:
            print(f"{verdict.verdict:17} {verdict.seconds:6.1f} s  {verdict.deck}  {verdict.detail}")
        print()
    print(table(verdicts))
    print(f"wall time {time.monotonic() - began:.0f} s")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    sys.exit(main())
