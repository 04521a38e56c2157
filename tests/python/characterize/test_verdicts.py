"""Sign-off verdicts on the real ngspice: corners pass or fail condition by
condition (also with a target yield), a Monte Carlo runs only where the file
says, failed cases are listed apart and kept out of the yields, and the
verdicts reach the terminal, the JSON on standard output, the JUnit file and
the page alike. Values are checked against the divider's law,
out = vin * 1k / (r1 + 1k)."""

import json
import re
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest
from scipy import stats as scipy_stats

import corvantide_batch as cb
from corvantide_batch.characterize import build_datasheet
from corvantide_batch.cli import main
from corvantide_batch.spec_file import Measure

from divider import BREAKABLE_DIVIDER, write_spec

CORNERS = """\
title = "Divider corners"
netlist = "divider.cir"

[conditions]
sweep = {{ vin = [1, 2], temp = [-40, 27] }}
units = {{ vin = "V" }}

[conditions.corners.slow]
r1 = "1.1k"
[conditions.corners.nom]
r1 = "1k"
[conditions.corners.fast]
r1 = "0.9k"

[measures.out]
scalar = "out"
unit = "V"
min = 0.4
max = {out_max}
description = "the divider's output"

[measures.gain]
expression = "out / vin"
min = 0.47
max = 0.53

[yield]
target = 0.99
"""


def law(vin: float, r1: float) -> float:
    return vin * 1e3 / (r1 + 1e3)


@pytest.mark.parametrize("out_max, status, failing", [
    (1.2, "pass", []),
    (1.05, "fail", ["fast vin=2 temp=-40", "fast vin=2 temp=27"]),  # 2 * 1k / 1.9k = 1.0526 V
])
def test_corners_pass_or_fail_condition_by_condition(tmp_path, capsys, out_max, status, failing):
    spec = write_spec(tmp_path, CORNERS.format(out_max=out_max))
    junit = tmp_path / "results.xml"
    code = main(["characterize", str(spec), "--no-progress", "--json", "--junit", str(junit), "-o",
                 str(tmp_path / "sheet")])
    captured = capsys.readouterr()
    assert code == (0 if status == "pass" else 1)
    record = json.loads(captured.out)  # nothing but the JSON on standard output
    specs = {row["measure"]: row for row in record["specs"]}
    assert record["passed"] is (status == "pass") and record["verdict"] == status
    assert specs["out"]["status"] == status and specs["gain"]["status"] == "pass"
    assert specs["out"]["worst_condition_yield"] is None  # corners have no yield, so no UNPROVEN
    out_conditions = {row["condition"]: row for row in specs["out"]["conditions"]}
    assert len(out_conditions) == 12
    for name, row in out_conditions.items():
        corner, vin = name.split()[0], float(re.search(r"vin=(\S+)", name).group(1))
        r1 = {"slow": 1.1e3, "nom": 1e3, "fast": 0.9e3}[corner]
        assert row["kind"] == "corner" and row["worst"] == pytest.approx(law(vin, r1), rel=1e-9)
        assert row["status"] == ("fail" if name in failing else "pass")
    worst = "fast vin=2 temp=-40" if failing else "slow vin=1 temp=-40"  # least margin: 1.0526 V, or 0.4762 V
    assert specs["out"]["worst_condition"] == worst
    assert f"out: {status.upper()}, passes " in captured.err  # the table and the lines went to standard error
    if failing:
        assert f"worst 1.053 V at {worst} (min 400 mV, max 1.05 V); fails at {', '.join(failing)}" in captured.err
        assert "FAIL: out fails" in captured.err.splitlines()
    else:
        assert "out: PASS, passes at every condition (12); worst 476.2 mV at slow vin=1 temp=-40" in captured.err
        assert "PASS: every spec passes at every condition" in captured.err.splitlines()

    suite = ElementTree.parse(junit).getroot()
    cases = suite.findall("testcase")
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("24", str(len(failing)), "0")
    failed = [case.get("name") for case in cases if case.find("failure") is not None]
    assert failed == [f"out at {name}" for name in failing]
    first = {p.get("name"): p.get("value") for p in cases[0].find("properties")}
    assert float(first["value"]) == pytest.approx(law(1, 1.1e3)) and float(first["max"]) == out_max
    assert first["verdict"] == "pass" and first["kind"] == "corner"

    page = (tmp_path / "sheet.html").read_text()
    assert re.findall(r'data-status="([a-z ]+)"', page)[:3] == [status, status, "pass"]  # the page, then its specs
    assert "the divider&#x27;s output" in page and "UNPROVEN" not in page


MIXED = """\
title = "Divider with a Monte Carlo at one condition"
netlist = "divider.cir"

[run]
workers = 2

[conditions]
sweep = { vin = [1, 2] }
[conditions.corners.nom]
k = 1
[conditions.corners.broken]
k = 0

[conditions.monte_carlo]
count = 40
seed = 7
vary = { r1 = "normal:1k:20" }
at = [{ corner = "nom", vin = 1 }]

[measures.gain]
expression = "out / vin"
min = 0.49
max = 0.51
"""


def test_monte_carlo_at_one_condition_beside_corners_and_failed_cases_left_out(tmp_path, capsys):
    spec = write_spec(tmp_path, MIXED, netlist=BREAKABLE_DIVIDER)
    found = cb.characterize(spec, progress=False)
    sheet = found.datasheet
    assert sheet.case_count == 4 + 40
    cases = found.results.store.cases(found.results.batch_id, vectors=False)
    assert [case.corner for case in cases[:4]] == ["nom vin=1", "nom vin=2", "broken vin=1", "broken vin=2"]
    assert [case.ok for case in cases[:4]] == [True, True, False, False]
    assert all(case.ok and case.corner == "nom vin=1 Monte Carlo" for case in cases[4:])
    r1 = np.array([case.parameters["r1"] for case in cases[4:]])
    assert len(set(r1)) == 40 and "r1" not in cases[0].parameters  # the corners run once, undrawn
    gain = law(1, r1)
    assert found.values["gain"][4:] == pytest.approx(gain, rel=1e-9)

    # The yield is the Monte Carlo condition's only; the failed corner cases are no failing parts.
    (row,) = sheet.yields
    passed = int(np.sum((gain >= 0.49) & (gain <= 0.51)))
    exact = scipy_stats.binomtest(passed, 40).proportion_ci(0.95, method="exact")
    assert (row.condition, row.passed, row.total, row.excluded) == ("nom vin=1 Monte Carlo", passed, 40, 0)
    assert (row.low, row.high) == pytest.approx((exact.low, exact.high))
    assert 0 < passed < 40  # the premise: the draws straddle the limits
    statuses = {s.condition: s.status for s in sheet.per_condition}
    assert statuses == {"nom vin=1": "pass", "nom vin=2": "pass", "broken vin=1": "missing",
                        "broken vin=2": "missing", "nom vin=1 Monte Carlo": "fail"}
    (gain_spec,) = sheet.specs
    assert gain_spec.status == "fail" and gain_spec.missing == 2
    assert gain_spec.worst_condition == "nom vin=1 Monte Carlo"
    assert gain_spec.worst == pytest.approx(gain[np.argmax(np.abs(gain - 0.5))])
    assert [(m.case, m.condition, m.status) for m in sheet.missing_cases] == [
        (2, "broken vin=1", "simulation_failed"), (3, "broken vin=2", "simulation_failed")]

    assert main(["characterize", str(spec), "--no-progress", "-o", str(tmp_path / "cli")]) == 1
    out = capsys.readouterr().out
    assert "1 Monte Carlo condition x 40 draws" in out and "4 corner conditions" in out
    assert "; no value at 2 conditions" in out
    assert "2 cases failed or gave no value, left out of the statistics and the yields: case 2 " \
           "(simulation_failed) at broken vin=1, case 3 (simulation_failed) at broken vin=2" in out
    assert f"yield gain at the worst condition, nom vin=1 Monte Carlo: {passed}/40 = " in out
    assert "over all conditions" not in out  # one Monte Carlo condition: nothing to pool


def test_a_condition_whose_cases_all_failed_is_not_the_worst_condition():
    """Three Monte Carlo conditions of 4 draws: c0's cases all failed, c1 lost one
    case, c2 holds the worst value. The yields leave the lost cases out."""
    nan = np.nan
    values = np.array([nan, nan, nan, nan, 1.0, 1.2, nan, 3.0, 1.1, 0.5, 1.0, 1.3])
    ok = np.isfinite(values)
    measure = Measure(key="v", source="scalar", name="v", unit="V", lower=0.8, upper=2.0)
    conditions = [{"name": f"c{i}", "values": {}, "cases": 4} for i in range(3)]
    sheet = build_datasheet(title="t", source="s", simulator="", store="", batch_id=1, measures=[measure],
                            values={"v": values}, ok=ok, condition_of=np.repeat(np.arange(3), 4),
                            conditions=conditions, varied={}, confidence=0.95, target_yield=None, monte_carlo={})
    (spec,) = sheet.specs
    assert (spec.worst, spec.worst_case, spec.worst_condition) == (3.0, 7, "c1")  # 1 V beyond max beats 0.3 V
    assert [(r.condition, r.passed, r.total, r.excluded) for r in sheet.yields] == [
        ("c1", 2, 3, 1), ("c2", 3, 4, 0), ("over all conditions", 5, 7, 5)]
    assert spec.worst_yield.condition == "c1" and spec.status == "fail" and spec.missing == 5
    assert [s.status for s in sheet.per_condition] == ["missing", "fail", "fail"]
    assert sheet.missing_total == 5 and {m.condition for m in sheet.missing_cases} == {"c0", "c1"}


@pytest.mark.parametrize("conditions, swept, expected", [
    # Corners without a sweep: the measure per corner, on a category axis.
    ([("ss", {}), ("tt", {}), ("ff", {})], [], [("corner", [("v", ["ss", "tt", "ff"], [1.0, 2.0, 3.0])])]),
    # Corners x temp: a line per corner against temp.
    ([("ss", {"temp": "-40"}), ("ss", {"temp": "125"}), ("ff", {"temp": "-40"})], ["temp"],
     [("temp", [("ss", [-40.0, 125.0], [1.0, 2.0]), ("ff", [-40.0], [3.0])])]),
])
def test_condition_plots(conditions, swept, expected):
    measure = Measure(key="v", source="scalar", name="v", unit="V", lower=0.5)
    records = [{"name": f"{corner} {values}", "corner": corner, "kind": "corner", "values": values, "cases": 1}
               for corner, values in conditions]
    sheet = build_datasheet(title="t", source="s", simulator="", store="", batch_id=1, measures=[measure],
                            values={"v": np.array([1.0, 2.0, 3.0])}, ok=np.ones(3, dtype=bool),
                            condition_of=np.arange(3), conditions=records, varied={}, confidence=0.95,
                            target_yield=None, monte_carlo={}, swept=swept)
    found = [(plot.variable, [(line.name, line.x, line.y) for line in plot.lines]) for plot in sheet.condition_plots]
    assert found == expected
    assert all(plot.lower == 0.5 and plot.unit == "V" for plot in sheet.condition_plots)
