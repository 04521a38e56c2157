"""The sizing page in a real browser (Debian's chromium, headless): no console
errors, every figure drawn with its candidates, the best design as in the JSON."""

import json
import pathlib
import sys

import pytest

from corvantide_batch.cli_parameters import format_number
from corvantide_batch.optimize import optimize

from sizing_problem import SPEC, write_problem

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "browser"))
from headless_chromium import HeadlessChromium, ensure_chromium  # noqa: E402


@pytest.fixture(scope="module")
def browser():
    chromium = HeadlessChromium(ensure_chromium())
    yield chromium
    chromium.close()


def test_the_page_draws_the_search_and_shows_the_best_design(browser, tmp_path, record_property):
    # Two objectives, so the Pareto front is drawn too.
    text = SPEC.replace('minimize = "r1"', 'minimize = "r1"\nmaximize = "gain"')
    found = optimize(write_problem(tmp_path, text), progress=False)
    page = browser.open(found.paths["html"].as_uri())
    try:
        drawn = page.evaluate("""new Promise(function (done) {
            var began = Date.now();
            var check = function () {
                var figures = Array.from(document.querySelectorAll('.cvn-figure'));
                var ready = figures.filter(function (f) {
                    return f._fullLayout && f.querySelectorAll('.main-svg .trace').length > 0; });
                if (ready.length === figures.length || Date.now() - began > 20000) {
                    done({figures: figures.length, drawn: ready.length,
                          points: document.querySelectorAll('.main-svg .point').length}); }
                else { setTimeout(check, 50); }
            };
            check();
        })""")
        best = page.evaluate("""Array.from(document.querySelectorAll('#best-design tbody tr')).map(
            function (tr) { return tr.querySelectorAll('td')[1].textContent; })""")
        verdict = page.evaluate("document.getElementById('verdict').dataset.feasible")
        shot = page.screenshot(tmp_path / "sizing.png")
        record_property("screenshot", str(shot))
        assert page.errors == []
    finally:
        page.close()
    record = json.loads(found.paths["json"].read_text())
    # Best objective, candidates over time, one trace per variable (r1), the Pareto front.
    assert drawn["figures"] == drawn["drawn"] == 4
    candidates = len(record["history"])
    assert drawn["points"] >= 2 * candidates  # every candidate in the time plot and in r1's trace
    assert verdict == "true" and best == [format_number(record["best"]["design"]["r1"])]
