"""The sizing search on a divider whose answer is known (r1 = 900 ohm): what it
finds, how it spends simulations, what it writes, and how it continues a study."""

import json
import math
import re
import sqlite3

import pytest

from corvantide_batch import open_store
from corvantide_batch.optimize import optimize

from sizing_problem import R1_LEAST_OHM, SPEC, write_problem


def _gain(r1, rb):
    return rb / (r1 + rb)


@pytest.fixture(scope="module")
def searched(tmp_path_factory):
    folder = tmp_path_factory.mktemp("divider")
    return optimize(write_problem(folder), progress=False)


def test_the_best_design_meets_the_limits_at_every_condition_near_the_least_r1(searched):
    best = searched.best
    assert searched.feasible and best.feasible
    r1 = best.design["r1"]
    assert R1_LEAST_OHM <= r1 <= 1.03 * R1_LEAST_OHM
    for condition, rb in (("low", 900.0), ("mid", 1000.0), ("high", 1100.0)):
        assert best.measures[condition]["gain"] == pytest.approx(_gain(r1, rb), rel=1e-6)
        assert 0.45 <= best.measures[condition]["gain"] <= 0.55
    assert best.objective == [pytest.approx(r1)]


def test_every_simulation_is_counted_and_a_candidate_stops_at_its_first_failing_condition(searched):
    assert searched.simulations == searched.budget == searched.simulated
    total = 0
    for member in searched.candidates:
        total += len(member.measures)
        assert member.simulations == total
        r1 = member.design["r1"]
        must_fail = [c for c, rb in (("low", 900.0), ("mid", 1000.0), ("high", 1100.0))
                     if not 0.45 <= _gain(r1, rb) <= 0.55]
        if member.failed_at is not None:  # it stopped at a condition that fails, and ran no other after it
            assert member.failed_at in must_fail
            assert list(member.measures)[-1] == member.failed_at
        elif member.complete:
            assert must_fail == [] and member.feasible and len(member.measures) == 3
    # Most failures are at "high" (r1 below 900): once candidates have failed there and met the
    # limits at the other conditions, it is tried first, so such a candidate costs one simulation,
    # although "high" is the file's last condition.
    later = [m for m in searched.candidates[16:] if m.failed_at == "high"]
    assert later and all(list(m.measures) == ["high"] for m in later)
    with open_store(searched.spec.path.with_name("sizing.optimize.sqlite")) as store:
        (distinct,) = store.connection.execute("SELECT count(*) FROM cases").fetchone()
    assert distinct == searched.simulations


def test_the_files_hold_the_best_design_the_history_and_the_libraries(searched):
    record = json.loads(searched.paths["json"].read_text())
    assert record["best"]["design"] == searched.best.design and record["best"]["feasible"] is True
    assert set(record["best"]["measures"]) == {"low", "mid", "high"}
    history = record["history"]
    assert [entry["candidate"] for entry in history] == list(range(len(searched.candidates)))
    assert [entry["simulations"] for entry in history] == sorted(entry["simulations"] for entry in history)
    assert history[-1]["simulations"] == record["simulations"] == 60
    assert record["first_feasible"] == next(e["simulations"] for e in history if e["feasible"])
    assert {"corvantide", "optuna", "simulator"} <= set(record["libraries"])
    page = searched.paths["html"].read_text()
    assert page.count('class="cvn-figure"') == 3 and "Plotly.newPlot" in page and "<script src" not in page
    # The best design's datasheet: its conditions came from the store, and every spec passes.
    assert searched.datasheet.case_count == 3 and all(row.status == "pass" for row in searched.datasheet.specs
                                                       if row.lower is not None)


def test_a_study_continues_where_it_stopped_and_repeats_no_simulation(tmp_path):
    (tmp_path / "whole").mkdir()
    whole = optimize(write_problem(tmp_path / "whole"), progress=False, write=False)
    path = write_problem(tmp_path)
    first = optimize(path, budget=25, progress=False, write=False)
    assert first.simulated == 25
    rest = optimize(path, progress=False, write=False)
    # The first 25 simulations came from the store; the study went on exactly as in one go.
    assert rest.simulated == 60 - 25
    assert [(m.design, m.measures) for m in rest.candidates] == [(m.design, m.measures) for m in whole.candidates]
    again = optimize(path, progress=False, write=False)
    assert again.simulated == 0 and again.best.design == whole.best.design


def test_a_random_search_spends_the_same_budget_the_same_way(tmp_path):
    found = optimize(write_problem(tmp_path), method="random", budget=30, progress=False, write=False)
    assert found.simulations == 30 == sum(len(m.measures) for m in found.candidates)
    assert all(m.failed_at in ("mid", "high") for m in found.candidates if not m.feasible and m.complete)


def test_two_objectives_give_a_pareto_front_of_feasible_designs(tmp_path):
    text = SPEC.replace('minimize = "r1"', 'minimize = "r1"\nmaximize = "gain"').replace(
        "[measures.r1]", "[measures.rb]\nexpression = \"rb\"\n\n[measures.r1]")
    found = optimize(write_problem(tmp_path, text), progress=False, budget=45)
    assert found.pareto and all(m.feasible for m in found.pareto)
    # Worst gain over the conditions is at rb = 900; a larger r1 always lowers it, so the front is one point
    # or designs that trade r1 against that gain.
    values = [(m.objective[0], m.objective[1]) for m in found.pareto]
    assert values == sorted(values) and all(b <= a for (_, a), (_, b) in zip(values, values[1:]))
    assert math.isclose(values[0][1], _gain(values[0][0], 900.0), rel_tol=1e-6)
    record = json.loads(found.paths["json"].read_text())
    assert len(record["pareto"]) == len(found.pareto) and len(record["best"]["objective"]) == 2


def test_on_dask_the_search_runs_the_same_cases_and_finds_the_same_design(tmp_path):
    distributed = pytest.importorskip("distributed")
    (tmp_path / "here").mkdir()
    here = optimize(write_problem(tmp_path / "here"), budget=24, progress=False, write=False)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        there = optimize(write_problem(tmp_path), budget=24, progress=False, write=False, client=client)
    assert there.simulated == 24
    assert [(m.design, m.measures) for m in there.candidates] == [(m.design, m.measures) for m in here.candidates]


def test_a_yield_target_is_checked_by_monte_carlo_at_the_best_design(tmp_path):
    # The divider has no statistical model: every draw repeats the design, so all 3 x 10 pass.
    text = SPEC.replace("[measures.gain]", "[conditions.monte_carlo]\ncount = 10\nseed = 2\n\n[measures.gain]") \
        + "\n[yield]\ntarget = 0.9\n"
    found = optimize(write_problem(tmp_path, text), progress=False, budget=30)
    assert found.feasible and found.datasheet.case_count == 30
    record = json.loads(found.paths["json"].read_text())
    assert record["yield"]["total"] == record["yield"]["passed"] == 30 and record["yield"]["target"] == 0.9
    assert re.search(r"yield [\w ]+: 30/30 = 100.00 %", found.paths["html"].read_text())
    # Without a target the best design's datasheet is one case per condition, from the search's store.
    plain = optimize(write_problem(tmp_path, SPEC, name="plain.toml"), progress=False, budget=30)
    assert plain.datasheet.case_count == 3 and "yield" not in json.loads(plain.paths["json"].read_text())
