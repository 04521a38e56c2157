"""A selection of the census (tests/tools/ngspice_census.py): real decks that nobody here
wrote, each run by ``ngspice -b`` and by the workers, with the same status, the same printed
``name = value`` lines and ``.meas`` results, and bit-identical vectors where a rawfile is a
valid reference. The tool runs the whole corpus and prints the table."""

import pathlib
import shutil
import sys

import pytest

from support import needs_native_batch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import ngspice_census as census  # noqa: E402

pytestmark = [
    needs_native_batch,
    pytest.mark.skipif(not census.DEFAULT_CORPUS.is_dir(), reason=f"no census corpus at {census.DEFAULT_CORPUS}"),
]


def worker_item(reason: str):
    """A deck that still fails through the workers; strict, so that it shows once it passes."""
    return pytest.mark.xfail(strict=True, reason=reason)


SELECTION = [
    # Control sections: loops, conditions, measures, alter.
    "examples/loops/loop-param.cir",
    "examples/control_structs/repeat3.sp",
    "examples/control_structs/if-batchmode.cir",
    "examples/measure/mos-meas-dc-control-file.sp",
    "examples/measure/simple-meas-tran.sp",
    "examples/measure/rc-meas-ac.sp",
    "examples/measure/rc-meas-ac-control.sp",  # a control section's `meas ... at = 10k`
    "tests/regression/misc/bugs-1.cir",  # `quit 0` inside an if block
    # Parameters and expressions.
    "examples/numparam/param-example.cir",
    # Files beside the netlist, read while the deck runs.
    "examples/xspice/various/filesource-test.sp",
    "examples/xspice/filesource/simple-filesource.cir",
    "examples/xspice/d_source/d_source.cir",
    "tests/xspice/digital/d_state.cir",
    # Decks without a control section: vectors against ngspice -b -r, bit for bit.
    "tests/general/rc.cir",
    "tests/general/mosamp.cir",
    "tests/resistance/res_array.cir",
    "tests/transient/fourbitadder.cir",
    "tests/polezero/pz2.cir",
    "tests/vbic/CEamp.cir",
    # Each case in a fresh process state: a control section's own repeat, an error batch mode
    # survives, CIDER's numerical devices.
    "examples/loops/loop_repeat.cir",
    "examples/control_structs/if-test-1.cir",
    "examples/cider/diode/diode.cir",
    # An empty circuit: its operating point has no vector at all, and the section ends in quit.
    "tests/regression/misc/empty-1.cir",
    # A lossy line's two branch currents, of which ngspice's rawfile keeps the last as i(y1).
    "tests/transmission/txl1_1_line.cir",
    # Coupled lossy lines (CPL), which ngspice cannot remove before they have run.
    "tests/transmission/cpl_ibm2.cir",
    "tests/transmission/cpl3_4_line.cir",
    # Still failing through the workers: strict, so each shows once it passes.
    pytest.param("examples/xspice/original-examples/mixed_mode.deck",
                 marks=worker_item("the mixed-signal transient gives 285 time points, ngspice -b 299: ngspice's "
                                   "shared library, which the workers drive, steps back twice where an event's "
                                   "breakpoint forces a backup (the library's step sync redoes a step the backup "
                                   "has undone already); the bare library gives 285 too")),
]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A copy of the corpus: decks run where they lie, and write beside themselves."""
    return census.copy_corpus(census.DEFAULT_CORPUS, tmp_path_factory.mktemp("census"))


@pytest.mark.parametrize("deck", SELECTION)
def test_a_real_deck_runs_as_ngspice_b_runs_it(corpus, tmp_path, deck):
    if not (corpus / deck).is_file():
        pytest.fail(f"{deck} is not in the corpus")
    verdict = census.census_of(corpus / deck, corpus, tmp_path)
    assert verdict.verdict == census.SAME, verdict.detail


def test_the_tool_prints_the_table(tmp_path, capsys):
    (tmp_path / "decks").mkdir()
    shutil.copy(census.DEFAULT_CORPUS / "tests" / "general" / "rc.cir", tmp_path / "decks" / "rc.cir")
    (tmp_path / "decks" / "broken.cir").write_text("broken\nr1 a 0 1k\nq1 a b\n.op\n.end\n")
    assert census.main(["--corpus", str(tmp_path / "decks"), "--list"]) == 0
    out = capsys.readouterr().out
    assert "decks: 2\nngspice -b runs: 1\n  workers run with the same values: 1\n" in out
    assert "ngspice -b fails (apart): 1" in out
    assert "same" in out and "rc.cir" in out


# What the tool takes as ngspice -b's answer: a control section in an included file runs its own
# analysis, so the rawfile of -r (the deck's .tran) is no reference for it; transient noise draws
# anew in every run of ngspice -b, whatever the seed, so no run of it is the reference.
@pytest.mark.parametrize("files, verdict", [
    ({"deck.cir": "rc with its control section included\nv1 in 0 dc 1\nr1 in out 1k\nc1 out 0 1n\n"
                  ".tran 10n 10u\n.include section.inc\n.end\n",
      "section.inc": ".control\ntran 1n 1u\nmeas tran vmax max v(out)\n.endc\n"}, census.SAME),
    ({"deck.cir": "transient noise\nv1 1 0 dc 0 trnoise(1 1n 0 0)\nr1 1 0 1k\n.tran 1n 2u\n"
                  ".meas tran vrms rms v(1)\n.end\n"}, census.NGSPICE_VARIES),
])
def test_the_tool_takes_as_reference_what_ngspice_b_gives(tmp_path, files, verdict):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "scratch").mkdir()
    assert census.census_of(tmp_path / "deck.cir", tmp_path, tmp_path / "scratch").verdict == verdict
