"""Characterisation of a resistive divider on the real ngspice, checked against
the circuit's own law: out = vin * 1k / (r1 + 1k), whatever r2 and r3 are."""

import json

import numpy as np
import pytest
from scipy import stats as scipy_stats

import corvantide_batch as cb
from corvantide_batch.cli import main

from divider import DIVIDER_SPEC, write_spec


@pytest.fixture(scope="module")
def divider(tmp_path_factory):
    folder = tmp_path_factory.mktemp("divider")
    spec = write_spec(folder, DIVIDER_SPEC)
    return spec, cb.characterize(spec, progress=False)


def test_measures_follow_the_divider_law(divider):
    _, found = divider
    cases = found.results.store.cases(found.results.batch_id, vectors=False)
    assert len(cases) == 600 and all(case.ok for case in cases)
    r1 = np.array([case.parameters["r1"] for case in cases])
    vin = np.array([case.parameters["vin"] for case in cases])
    assert found.values["out"] == pytest.approx(vin * 1e3 / (r1 + 1e3), rel=1e-9)
    assert found.values["rfix"] == pytest.approx(np.full(600, 1e3), rel=1e-9)  # an expression over scalars


def test_yield_per_condition_with_its_interval_and_the_worst_condition_headline(divider):
    _, found = divider
    cases = found.results.store.cases(found.results.batch_id, vectors=False)
    gain = np.array([1e3 / (case.parameters["r1"] + 1e3) for case in cases])
    within = (gain >= 0.48) & (gain <= 0.52)
    rows = {row.condition: row for row in found.datasheet.yields if row.name == "gain"}
    assert list(rows) == ["vin=1", "vin=2", "over all conditions"]
    parts = (("vin=1", slice(0, 300)), ("vin=2", slice(300, 600)), ("over all conditions", slice(None)))
    for condition, chosen in parts:
        row = rows[condition]
        passed = int(within[chosen].sum())
        assert (row.passed, row.total, row.excluded) == (passed, within[chosen].size, 0)
        exact = scipy_stats.binomtest(passed, row.total).proportion_ci(0.95, method="exact")
        assert (row.low, row.high) == pytest.approx((exact.low, exact.high))
    spec_row = next(spec for spec in found.datasheet.specs if spec.measure == "gain")
    # The headline is a condition's own yield (the worst), never the pooled one.
    assert spec_row.worst_yield is not None and spec_row.worst_yield.condition in ("vin=1", "vin=2")
    assert spec_row.worst_yield.value == min(rows["vin=1"].value, rows["vin=2"].value)
    worst = spec_row.worst_case
    assert spec_row.worst == pytest.approx(gain[worst])
    assert min(gain[worst] - 0.48, 0.52 - gain[worst]) == pytest.approx(np.minimum(gain - 0.48, 0.52 - gain).min())
    assert spec_row.worst_condition == ("vin=1" if worst < 300 else "vin=2")  # the worst value's own condition
    # The same draws run in both conditions: each condition's worst case is the same draw.
    per_condition = [s for s in found.datasheet.per_condition if s.measure == "gain"]
    assert [s.worst_case for s in per_condition] == [worst % 300, worst % 300 + 300]
    assert [s.kind for s in per_condition] == ["monte carlo"] * 2
    for stats, chosen in zip(per_condition, (slice(0, 300), slice(300, 600))):  # Cpk per condition
        mean, sigma = gain[chosen].mean(), gain[chosen].std(ddof=1)
        assert stats.cpk == pytest.approx(min(mean - 0.48, 0.52 - mean) / (3 * sigma))
        assert stats.sigma_to_lower == pytest.approx((mean - 0.48) / sigma)
    assert spec_row.status == "fail"  # cases outside the limits and no target yield


def test_sensitivity_finds_the_one_resistor_the_output_depends_on(divider):
    _, found = divider
    for measure in ("out", "gain"):
        rows = [row for row in found.datasheet.sensitivities if row.measure == measure]
        assert rows[0].parameter == "r1"
        assert rows[0].rank_correlation == pytest.approx(-1.0)  # out falls strictly as r1 rises
        assert rows[0].regression_coefficient < -0.99
        for row in rows[1:]:  # independent draws: |rho| ~ 1/sqrt(600); 4 sigma
            assert abs(row.rank_correlation) < 4 / np.sqrt(600) and abs(row.regression_coefficient) < 0.05


@pytest.mark.parametrize("target, status", [(0.8, "pass"), (0.86, "unproven"), (0.9, "fail")])
def test_status_against_the_target_yield(divider, tmp_path, target, status):
    spec, first = divider
    varied = spec.with_name(f"target{target}.toml")
    varied.write_text(spec.read_text() + f"\n[yield]\ntarget = {target}\n")
    found = cb.characterize(varied, store=spec.with_suffix(".sqlite"), out=tmp_path / "sheet", progress=False)
    assert sum(case.from_store for case in found.results) == 600  # resumed, nothing ran again
    observed = [row for row in found.datasheet.yields if row.name == "gain"]
    assert [row.value for row in observed] == pytest.approx([0.8733] * 3, abs=0.02)  # the premise of the targets
    assert next(s.status for s in found.datasheet.specs if s.measure == "gain") == status
    assert found.datasheet.cases_needed == int(np.ceil(np.log(0.05) / np.log(target)))


def test_the_three_files_hold_the_same_record(divider):
    _, found = divider
    paths = found.paths
    assert json.loads(paths["json"].read_text()) == json.loads(found.datasheet.to_json())
    markdown = paths["markdown"].read_text()
    for spec in found.datasheet.specs:
        assert f"| {spec.measure} |" in markdown
    page = paths["html"].read_text()
    assert page.count("Plotly.newPlot") == 1 and "cdn.plot.ly" not in page.split("</style>")[0]
    assert paths["html"].stat().st_size < 10e6


def test_report_of_a_store_and_the_cli(divider, tmp_path, capsys):
    spec, _ = divider
    assert main(["report", str(spec.with_suffix(".sqlite")), "-o", str(tmp_path / "report")]) == 0
    record = json.loads((tmp_path / "report.json").read_text())
    assert {row["measure"] for row in record["specs"]} == {"in", "mid", "out", "v1#branch"}
    assert all(row["status"] == "no limits" for row in record["specs"])
    sensitivities = [row for row in record["sensitivities"] if row["measure"] == "out"]
    assert sensitivities[0]["parameter"] == "r1"
    # Every case has a seed of its own: an identifier, not a parameter to correlate with.
    with cb.open_store(spec.with_suffix(".sqlite")) as stored:
        assert all("seed" in case.parameters for case in stored.cases(vectors=False))
    assert "seed" not in {row["parameter"] for row in record["sensitivities"]}
    # -o takes a stem, and also a name that already ends in one of the datasheet's suffixes.
    for typed in ("page.html", "page.md", "page.JSON"):
        assert main(["report", str(spec.with_suffix(".sqlite")), "-o", str(tmp_path / typed)]) == 0
        assert sorted(path.name for path in tmp_path.glob("page*")) == ["page.html", "page.json", "page.md"]

    assert main(["characterize", str(spec), "--no-progress", "-o", str(tmp_path / "cli")]) == 1  # gain fails
    out = capsys.readouterr().out
    assert "gain: FAIL, passes at 0 of 2 conditions; worst " in out and (tmp_path / "cli.html").is_file()
    assert "yield gain at the worst condition, vin=" in out and "yield gain over all conditions: " in out


@pytest.mark.parametrize("argv, message", [
    (["characterize", "nowhere.toml"], "cannot read the characterisation file"),
    (["characterize", "SPEC", "--workers", "0"], "--workers must be at least 1"),
    (["characterize", "SPEC", "--junit", "/nowhere/results.xml"], "--junit /nowhere/results.xml: no such folder"),
    (["report", "nowhere.sqlite"], "no store at nowhere.sqlite"),
    (["report", "SPEC"], "is not a corvantide store"),
])
def test_cli_mistakes_exit_2_with_one_line(divider, capsys, argv, message):
    spec, _ = divider
    assert main([str(spec) if item == "SPEC" else item for item in argv]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
