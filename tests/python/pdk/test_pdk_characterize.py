"""A sign-off on the real sky130 models: the process corners x two temperatures
run once each and pass or fail on their own values, and a Monte Carlo with the
mismatch section runs only at tt, 27 degC, in the same file. Checked against
the devices' physics: the corners order the OTA's bandwidth (ss < tt < ff),
heat slows it, and mismatch spreads the draws around the tt corner."""

import pathlib

import numpy as np

import corvantide_batch as cb

TEMPLATE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "sky130_ota" / "ota.cir.template"

SPEC = """\
title = "sky130 OTA sign-off"
netlist = "ota.cir"

[run]
workers = 2

[conditions]
sweep = { temp = [27, 125] }
[conditions.corners.tt]
lib = "tt"
[conditions.corners.ss]
lib = "ss"
[conditions.corners.ff]
lib = "ff"

[conditions.monte_carlo]
count = 8
seed = 3
at = [{ corner = "tt", temp = 27 }]
set = { lib = "tt_mm" }

[measures.ugbw]
scalar = "ugbw_hz"
unit = "Hz"
min = "5meg"
"""


def test_corners_once_each_and_a_mismatch_monte_carlo_at_tt(sky130_folder, sky130):
    (sky130_folder / "ota.cir").write_text(TEMPLATE.read_text().replace("@SKY130_LIBRARY@", str(sky130.library)))
    (sky130_folder / "ota.toml").write_text(SPEC)
    found = cb.characterize(sky130_folder / "ota.toml", progress=False)
    cases = list(found.results)
    assert len(cases) == 6 + 8 and all(case.ok for case in cases), [c.message for c in cases if not c.ok]
    ugbw = found.values["ugbw"]
    corner = {case.corner: ugbw[case.index] for case in cases[:6]}
    for temp in ("27", "125"):
        assert corner[f"ss temp={temp}"] < corner[f"tt temp={temp}"] < corner[f"ff temp={temp}"]
    for name in ("tt", "ss", "ff"):  # mobility falls as the devices warm
        assert corner[f"{name} temp=125"] < corner[f"{name} temp=27"]
    draws = ugbw[6:]
    assert {case.parameters["lib"] for case in cases[6:]} == {"tt_mm"}
    assert len({case.parameters["seed"] for case in cases[6:]}) == 8
    assert np.std(draws) > 0 and abs(np.mean(draws) / corner["tt temp=27"] - 1) < 0.05

    sheet = found.datasheet
    kinds = {s.condition: (s.kind, s.status) for s in sheet.per_condition}
    assert kinds["tt temp=27 Monte Carlo"] == ("monte carlo", "pass")
    assert all(kind == ("corner", "pass") for name, kind in kinds.items() if "Monte Carlo" not in name)
    (spec,) = sheet.specs
    assert spec.status == "pass" and found.passed and spec.conditions_passed == spec.conditions_judged == 7
    assert [row.condition for row in sheet.yields] == ["tt temp=27 Monte Carlo"]
    assert spec.worst == min(ugbw) and spec.worst_condition == cases[int(np.argmin(ugbw))].corner
