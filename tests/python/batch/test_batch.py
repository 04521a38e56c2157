import math
import sqlite3

import numpy as np
import pandas
import pytest

import corvantide_batch as cb
from batch_helpers import corner_hz
from corvantide_batch.case_keys import case_seeds
from support import needs_native_batch

pytestmark = needs_native_batch


def batch_of(netlist, tmp_path, **options):
    options.setdefault("progress", False)
    return cb.Batch(netlist, work_dir=tmp_path / "work", **options)


def test_rc_cases_give_their_corner_frequency(rc_netlist, tmp_path):
    cases = cb.grid(r=[1e3, 4.7e3], c=[1e-9, 2.2e-10])
    with batch_of(rc_netlist, tmp_path, workers=2) as batch:
        assert batch.parameters == {"r": "1k", "c": "1n", "k": "1"}
        results = batch.run(cases)
        assert batch.simulator_version.startswith("ngspice")
    assert results.ok and len(results) == 4
    for index, (case, result) in enumerate(zip(cases, results)):
        seeded = {**case, "seed": result.parameters["seed"]}
        assert (result.index, result.parameters, result.status_text) == (index, seeded, "success")
        expected = 1 / (2 * math.pi * case["r"] * case["c"])
        out = result.vectors["out"]
        assert out.dtype == np.complex128 and out.shape == result.vectors["frequency"].shape
        assert corner_hz(result.vectors["frequency"], out) == pytest.approx(expected, rel=2e-3)
        assert result.scalars["f3db"] == pytest.approx(expected, rel=2e-3)
    frame = results.to_pandas()
    assert list(frame[["r", "c"]].itertuples(index=False, name=None)) == [(c["r"], c["c"]) for c in cases]
    np.testing.assert_allclose(frame["f3db"], 1 / (2 * math.pi * frame["r"] * frame["c"]), rtol=2e-3)
    assert (tmp_path / "work" / "rc.sqlite").is_file()


def test_the_store_reads_with_plain_sqlite_and_pandas(rc_netlist, tmp_path):
    cases = cb.monte_carlo(6, {"r": cb.log_uniform(1e2, 1e4)}, seed=11, base={"c": 1e-9})
    with batch_of(rc_netlist, tmp_path, store=tmp_path / "mc.sqlite") as batch:
        results = batch.run(cases)
    connection = sqlite3.connect(tmp_path / "mc.sqlite")
    try:
        frame = pandas.read_sql("SELECT * FROM case_table ORDER BY case_index", connection)
        assert list(frame["r"]) == [case["r"] for case in cases]
        np.testing.assert_allclose(frame["f3db"], 1 / (2 * math.pi * frame["r"] * 1e-9), rtol=2e-3)
        meta = pandas.read_sql("SELECT simulator, simulator_version, meta FROM batches", connection)
        assert meta["simulator"][0] == "ngspice" and '"seed": 11' in meta["meta"][0]
    finally:
        connection.close()
    with cb.open_store(tmp_path / "mc.sqlite") as store:
        stored = store.case(3)
        np.testing.assert_array_equal(stored.vectors["out"], results[3].vectors["out"])
        assert store.summary().by_status == {"success": 6}
        assert store.batches()[0]["meta"]["seed"] == 11


def test_resume_skips_what_succeeded_and_reruns_what_changed(rc_netlist, tmp_path):
    cases = cb.grid(r=[1e3, 2e3, 3e3], c=[1e-9], k=[1.0])
    failing = cb.Cases([*cases, {"r": 1e3, "c": 1e-9, "k": 0.0}])
    with batch_of(rc_netlist, tmp_path) as batch:
        first = batch.run(failing)
        assert [r.ok for r in first] == [True, True, True, False]
        again = batch.run(failing)
        assert [r.from_store for r in again] == [True, True, True, False]
        assert [r.index for r in again] == [0, 1, 2, 3]
        np.testing.assert_array_equal(again[1].vectors["out"], first[1].vectors["out"])
        fresh = batch.run(cases, resume=False)
        assert not any(r.from_store for r in fresh)
        (model := tmp_path / "load.inc").write_text("* nothing yet\n")
        rc_netlist.write_text(rc_netlist.read_text().replace(".end\n", ".include load.inc\n.end\n"))
        assert not any(r.from_store for r in batch.run(cases))
        assert all(r.from_store for r in batch.run(cases))
        model.write_text("* a changed model file\n")
        assert not any(r.from_store for r in batch.run(cases))
        rows = batch.store.connection.execute("SELECT count(*), count(DISTINCT case_key) FROM cases").fetchone()
    # Three netlist versions of three cases, and the failing case once (its rerun replaced its row).
    assert rows == (10, 10)


def test_duplicate_cases_run_once_and_fill_every_position(rc_netlist, tmp_path):
    # Equal values and equal seeds: one case. (Without a seed each would draw its own.)
    cases = [{"r": 1e3, "seed": 5}, {"r": 2e3, "seed": 5}, {"r": 1e3, "seed": 5}]
    with batch_of(rc_netlist, tmp_path) as batch:
        results = batch.run(cases)
        (count,) = batch.store.connection.execute("SELECT count(*) FROM cases").fetchone()
    assert [r.index for r in results] == [0, 1, 2] and count == 2
    assert results[2].scalars == results[0].scalars


def test_a_long_lists_first_cases_are_seeded_keyed_and_resumed_as_the_whole_lists(rc_netlist, tmp_path):
    # Past two windows the workers start on the list's first quarter while the host makes
    # the rest's seeds and keys: the first cases must get what the whole list gives them.
    cases = [{"r": 1e3 + 10 * i, "c": 1e-9} for i in range(300)]
    twice = {"r": 2e3, "c": 1e-9, "seed": 3}  # equal values and seeds: one run for both
    seeds = case_seeds(0, cases)
    with batch_of(rc_netlist, tmp_path, workers=1) as batch:
        batch.run(cases[:100] + cases[200:])
        results = batch.run([twice, twice, *cases])
        (rows,) = batch.store.connection.execute("SELECT count(*) FROM cases").fetchone()
    assert results.ok and rows == 200 + 1 + 100
    assert [r.from_store for r in results] == [False] * 2 + [True] * 100 + [False] * 100 + [True] * 100
    assert results[0].scalars == results[1].scalars
    assert [r.parameters["seed"] for r in results[2:]] == seeds
    for case, result in zip([twice, twice, *cases], results):
        assert result.scalars["f3db"] == pytest.approx(1 / (2 * math.pi * case["r"] * case["c"]), rel=2e-3)


def test_an_interrupt_while_the_rest_is_prepared_stops_the_first_cases(rc_netlist, tmp_path, monkeypatch):
    cases = [{"r": 1e3 + 10 * i, "c": 1e-9} for i in range(300)]
    prepare = cb.batch.BatchRun.__init__

    def interrupted(self, *args, **kwargs):
        raise KeyboardInterrupt

    with batch_of(rc_netlist, tmp_path, workers=1) as batch:
        monkeypatch.setattr(cb.batch.BatchRun, "__init__", interrupted)
        with pytest.raises(KeyboardInterrupt):
            batch.run(cases)
        assert not batch.native.running
        monkeypatch.setattr(cb.batch.BatchRun, "__init__", prepare)
        results = batch.run(cases)
    assert results.ok and [r.index for r in results] == list(range(300))
    assert not any(r.from_store for r in results)


@pytest.mark.parametrize(
    "cases, error, text",
    [
        ([{"r": 1e3}, {"r": 1e3, "l": 1e-6}], ValueError,
         "case 1: unknown parameter: l; the netlist declares: r, c, k"),
        ([{"R": 1e3}], ValueError, "case 0: unknown parameter: R; the netlist declares: r, c, k"),
        ([{"r": math.inf}], ValueError, "case 0: parameter r is not finite: inf"),
        ([{"r": "1k"}], TypeError, "case 0: parameter r is not a number: '1k'"),
        ([[("r", 1.0)]], TypeError, "case 0 is a list, not a dict of parameter values"),
    ],
)
def test_bad_cases_fail_before_anything_runs(rc_netlist, tmp_path, cases, error, text):
    with batch_of(rc_netlist, tmp_path) as batch:
        with pytest.raises(error) as raised:
            batch.run(cases)
        assert str(raised.value) == text
        assert batch.simulator_version == ""  # no worker was started
    assert not (tmp_path / "work" / "rc.sqlite").exists()


@pytest.mark.parametrize("bad, error, text", [
    ({"r": 1e3, "l": 1e-6}, ValueError, "case 299: unknown parameter: l; the netlist declares: r, c, k"),
    (5, TypeError, "case 299 is a int, not a dict of parameter values"),
])
def test_a_bad_case_late_in_a_long_list_stops_its_first_cases_and_stores_nothing(rc_netlist, tmp_path, bad, error,
                                                                                  text):
    # The first cases of a long list run while the rest are checked: a refused case there
    # cancels them, and the list is refused as a whole.
    cases = [{"r": 1e3 + 10 * i, "c": 1e-9} for i in range(300)]
    with batch_of(rc_netlist, tmp_path, workers=1) as batch:
        with pytest.raises(error) as raised:
            batch.run([*cases[:-1], bad])
        assert str(raised.value) == text
        assert not batch.native.running
        assert not (tmp_path / "work" / "rc.sqlite").exists()
        results = batch.run(cases)
    assert results.ok and not any(r.from_store for r in results)
    assert [r.index for r in results] == list(range(300))


@pytest.mark.parametrize(
    "options, text",
    [
        ({"simulator": "hspice"}, "unsupported simulator: hspice; use one of: ngspice, spectre"),
        ({"keep_files": "some"}, "unsupported keep_files: some; use one of: none, failed, all"),
    ],
)
def test_bad_options(rc_netlist, tmp_path, options, text):
    with pytest.raises(ValueError) as raised:
        batch_of(rc_netlist, tmp_path, **options)
    assert str(raised.value) == text


def case_folders(runner_dir):
    """The per-case folders left below the runner's slots (slot i keeps cases/<n>)."""
    return sorted(str(path) for path in runner_dir.glob("*/cases/*") if path.is_dir())


@pytest.mark.parametrize("keep_files, kept", [("none", []), ("failed", [2]), ("all", [0, 1, 2])])
def test_keep_files(rc_netlist, tmp_path, keep_files, kept):
    cases = [{"r": 1e3}, {"r": 2e3}, {"k": 0.0}]
    with batch_of(rc_netlist, tmp_path, keep_files=keep_files) as batch:
        results = list(batch.run(cases))
    assert [r.ok for r in results] == [True, True, False]
    assert [r.index for r in results if r.work_dir] == kept
    folders = case_folders(tmp_path / "work" / "rc")
    assert sorted(r.work_dir for r in results if r.work_dir) == folders
    # Nothing but the store (and its WAL files while open) beside the runner's folder.
    assert {path.name for path in (tmp_path / "work").iterdir()} <= {"rc", "rc.sqlite", "rc.sqlite-wal", "rc.sqlite-shm",
                                                                    "rc.sqlite-vectors"}
    failed = results[2]
    assert failed.status_text != "success" and failed.message and failed.log
    with cb.open_store(tmp_path / "work" / "rc.sqlite") as store:
        assert store.case(2).log == failed.log


def test_corners_carry_their_names(rc_netlist, tmp_path):
    cases = cb.corners({"slow": {"r": 1.2e3, "c": 1.1e-9}, "fast": {"r": 0.8e3, "c": 0.9e-9}})
    with batch_of(rc_netlist, tmp_path) as batch:
        frame = batch.run(cases).to_pandas()
        stored = batch.store.to_pandas()
    assert list(frame["corner"]) == list(stored["corner"]) == ["slow", "fast"]
    assert frame.loc[1, "f3db"] > frame.loc[0, "f3db"]  # the fast corner's is higher


SAVED_NETLIST = """rc low-pass that saves its output only
.param r=1k c=1n
v1 in 0 dc 0 ac 1
r1 in out {r}
c1 out 0 {c}
.save out
.ac dec 100 10 100meg
.meas ac f3db when vdb(out)=-3.0103
.end
"""


# The measure f3db is a one-point vector: kept with every selection, as a scalar too; without
# stored vectors a case keeps its scalars only.
@pytest.mark.parametrize("netlist, options, stored", [
    ("rc", {}, ["f3db", "frequency", "in", "out", "v1#branch"]),
    ("rc", {"save": ["V(OUT)"]}, ["f3db", "frequency", "out"]),
    ("rc", {"save": ["in", "v1#branch"]}, ["f3db", "frequency", "in", "v1#branch"]),
    ("rc", {"save": []}, ["f3db"]),
    ("rc", {"store_vectors": False}, []),
    ("rc", {"store_vectors": False, "save": ["out"]}, []),
    # The netlist's own .save: ngspice keeps out alone, and nothing else is sent.
    ("saved", {}, ["f3db", "frequency", "out"]),
    ("saved", {"save": ["in"]}, ["f3db"]),
])
def test_only_the_vectors_asked_for_are_stored_and_every_scalar_is(rc_netlist, tmp_path, netlist, options, stored):
    path = rc_netlist if netlist == "rc" else tmp_path / "saved.cir"
    path.with_name("saved.cir").write_text(SAVED_NETLIST)
    cases = cb.grid(r=[1e3, 2e3], c=[1e-9])
    with batch_of(path, tmp_path, workers=2, **options) as batch:
        results = batch.run(cases)
    assert results.ok
    for case, result in zip(cases, results):
        assert sorted(result.vectors) == stored
        assert result.scalars["f3db"] == pytest.approx(1 / (2 * math.pi * case["r"] * 1e-9), rel=2e-3)
        if "out" in stored:
            assert corner_hz(result.vectors["frequency"], result.vectors["out"]) == pytest.approx(
                result.scalars["f3db"], rel=2e-3)


def test_spectre_keeps_the_vectors_asked_for(spectre_emulator, tmp_path):
    with batch_of(spectre_emulator, tmp_path, simulator="spectre", save=["out"]) as batch:
        results = batch.run(cb.grid(r=[1e3], c=[1e-9]))
    assert results.ok, [r.message for r in results]
    (result,) = results
    ac = next(plot for plot in result.plots if plot.name == "ac.ac")
    assert sorted(ac.vectors) == sorted([ac.scale, "out"])
    assert corner_hz(ac.vectors[ac.scale], ac.vectors["out"]) == pytest.approx(1 / (2 * math.pi * 1e-6), rel=5e-3)
    assert any(key.split(".")[-1] == "mid" for key in result.scalars)  # the operating point stays, as scalars


def test_spectre_batch_through_the_package(spectre_emulator, tmp_path):
    cases = cb.grid(r=[1e3, 2e3], c=[1e-9])
    with batch_of(spectre_emulator, tmp_path, simulator="spectre") as batch:
        assert list(batch.parameters) == ["r", "c", "vin", "vbias"]
        results = batch.run(cases)
    assert results.ok, [r.message for r in results]
    for case, result in zip(cases, results):
        ac = next(plot for plot in result.plots if plot.name == "ac.ac")
        frequency, out = ac.vectors[ac.scale], ac.vectors["out"]
        assert out.dtype == np.complex128
        assert corner_hz(frequency, out) == pytest.approx(1 / (2 * math.pi * case["r"] * case["c"]), rel=5e-3)
        # The operating point's values are scalars: the divider sits at vbias / 2.
        (mid,) = [value for key, value in result.scalars.items() if key.split(".")[-1] == "mid"]
        assert mid == pytest.approx(1.0, rel=1e-6)


def stb_loop_netlist(path, r_ohm=1e3, c_f=1e-9):
    """A loop gain of gain / (1 + j f / f_pole) ** 3: three RC sections behind unit buffers."""
    lines = ["// three-pole loop", "simulator lang=spectre", "parameters gain=4",
             "vin (in 0) vsource dc=0 mag=1", "e0 (a0 0 in 0) vcvs gain=gain"]
    for k in range(3):
        end = "out" if k == 2 else "b%d" % k
        lines += ["r%d (a%d %s) resistor r=%r" % (k, k, end, r_ohm), "c%d (%s 0) capacitor c=%r" % (k, end, c_f)]
        if k < 2:
            lines.append("e%d (a%d 0 b%d 0) vcvs gain=1" % (k + 1, k + 1, k))
    lines.append("stb1 stb start=1k stop=100M dec=100 probe=out")
    path.write_text("\n".join(lines) + "\n")
    return 1 / (2 * math.pi * r_ohm * c_f)


def test_spectre_stability_margins_are_scalar_columns(spectre_emulator, tmp_path):
    pole_hz = stb_loop_netlist(tmp_path / "loop.scs")
    with batch_of(tmp_path / "loop.scs", tmp_path, simulator="spectre") as batch:
        frame = batch.run([{"gain": 4.0}, {"gain": 2.0}, {"gain": 0.5}]).to_pandas()
    assert list(frame["status_text"]) == ["success"] * 3
    for gain, row in zip((4.0, 2.0, 0.5), frame.itertuples()):
        # The phase reaches -180 degrees at sqrt(3) f_pole, where |T| = gain / 8.
        assert row.gainMargin == pytest.approx(20 * math.log10(8 / gain), abs=0.01)
        assert row.gainMarginFreq == pytest.approx(pole_hz * math.sqrt(3), rel=2e-3)
        if gain > 1:
            ugf_hz = pole_hz * math.sqrt(gain ** (2 / 3) - 1)
            assert row.phaseMargin == pytest.approx(180 - 3 * math.degrees(math.atan(ugf_hz / pole_hz)), abs=0.1)
        else:  # never above 0 dB: no unity-gain frequency, so no phase margin
            assert math.isnan(row.phaseMargin)


def test_a_batch_can_keep_only_its_scalars(rc_netlist, tmp_path):
    with batch_of(rc_netlist, tmp_path, store_vectors=False) as batch:
        results = batch.run([{"r": 1e3}, {"r": 2e3}])
        (vectors,) = batch.store.connection.execute("SELECT count(*) FROM vectors").fetchone()
    assert vectors == 0
    assert [r.vectors for r in results] == [{}, {}]
    assert results[1].scalars["f3db"] == pytest.approx(1 / (2 * math.pi * 2e3 * 1e-9), rel=2e-3)
