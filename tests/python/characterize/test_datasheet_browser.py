"""The datasheet page in a real browser (Debian's chromium, headless, over the
DevTools protocol): no console errors, every plot drawn, the pass/fail marks
as in the JSON, axes in SI prefixes with units, no tool bar, and a screenshot
in the test's output."""

import json
import pathlib
import re
import sys

import pytest

import corvantide_batch as cb

from divider import DIVIDER_SPEC, write_spec

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "browser"))
from headless_chromium import HeadlessChromium, ensure_chromium  # noqa: E402

SPEC = DIVIDER_SPEC.replace("[run]\n", '[run]\nwaveform = "out"\n') + """
[measures.clock]
expression = "out * 2e9"
unit = "Hz"
description = "a frequency in GHz, to read the axes' prefixes"

[yield]
target = 0.8
"""


@pytest.fixture(scope="session")
def browser():
    chromium = HeadlessChromium(ensure_chromium())
    yield chromium
    chromium.close()


# Names a user or a netlist chose, with markup in them: a measure whose name opens an HTML
# comment and a script would make the tokenizer swallow the rest of the page unless every '<'
# in the page's script data is escaped.
MARKUP_NAME = "f3<!--<script>"
MARKUP_SPEC = (SPEC.replace("[measures.rfix]", f'[measures."{MARKUP_NAME}"]')
               .replace('title = "Divider"', 'title = "Divider </script><b>bold</b> <!--"'))


@pytest.mark.parametrize("text, measure", [(SPEC, "rfix"), (MARKUP_SPEC, MARKUP_NAME)], ids=["plain", "markup"])
def test_page_renders_every_plot_without_errors(browser, tmp_path, record_property, text, measure):
    spec = write_spec(tmp_path, text)
    found = cb.characterize(spec, progress=False)
    page = browser.open(found.paths["html"].as_uri())
    try:
        # Plotly draws each trace as a '.trace' group of the figure's SVG; wait for all, 20 s at most.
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
        ticks = page.evaluate("""Array.from(document.querySelectorAll('.cvn-figure')).map(function (f) {
            return [f.dataset.figure, Array.from(f.querySelectorAll('.xtick text')).map(function (t) {
                return t.textContent; }), Array.from(f.querySelectorAll('.ytick text')).map(function (t) {
                return t.textContent; })]; })""")
        toolbars = page.evaluate("document.querySelectorAll('.modebar').length")
        rows = page.evaluate("""Array.from(document.querySelectorAll('#specs tbody tr')).map(function (tr) {
            var cells = tr.querySelectorAll('td');
            return [cells[0].firstChild.textContent, cells[cells.length - 1].dataset.status]; })""")
        title = page.evaluate("document.title")
        specs = page.evaluate("JSON.parse(document.getElementById('datasheet-specs').textContent)")
        shot = page.screenshot(tmp_path / "datasheet.png")
        record_property("screenshot", str(shot))
        print(f"screenshot: {shot}")
        assert page.errors == []
    finally:
        page.close()
    record = json.loads(found.paths["json"].read_text())
    assert title == record["title"]
    assert rows == [[spec_row["measure"], spec_row["status"]] for spec_row in record["specs"]]
    assert [row["measure"] for row in specs] == [row["measure"] for row in record["specs"]]
    assert ["gain", "pass"] in rows and [measure, "no limits"] in rows
    # Each of 4 measures against vin and as a histogram, 4 scatter plots; "out" is a scalar, so no waveform.
    figures = (len(record["condition_plots"]) + len(record["histograms"]) + len(record["scatters"])
               + len({w["vector"] for w in record["waveforms"]}))
    assert drawn["figures"] == drawn["drawn"] == figures == 12
    assert toolbars == 0
    by_name = {name: (x, y) for name, x, y in ticks}
    clock_x = by_name["histogram-clock"][0]
    assert clock_x and all(re.fullmatch(r"[0-9.]+[GM]Hz", text) for text in clock_x), clock_x  # not "1.5B"
    assert all(re.fullmatch(r"[0-9.]+[GM]Hz", text) for text in by_name["conditions-clock-vin"][1])
    assert all(re.fullmatch(r"[0-9.]+m?V", text) for text in by_name["conditions-out-vin"][1])
    assert drawn["points"] >= 4 * 60 + 4 * 600  # every bin and every sampled case
    assert shot.stat().st_size > 10_000
