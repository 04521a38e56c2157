"""The sizing tables of the characterisation file: what they give, and each mistake with the file, line and key."""

import re

import pytest

from corvantide_batch import SpecError, load_spec
from corvantide_batch.optimize import optimize

from sizing_problem import SPEC, write_problem

HEAD = SPEC.split("[design]")[0]


def test_the_tables_give_variables_objectives_and_the_search(tmp_path):
    text = HEAD.replace("fixed = { vin = 1 }", "") + """[design]
r1 = { min = "100", max = "2k", scale = "log", init = "1k" }
vin = { min = 1, max = 2, step = 0.25 }

[objective]
minimize = "r1"
maximize = "gain"
over = "mid"

[optimize]
budget = 90
seed = 7
method = "random"
"""
    sizing = load_spec(write_problem(tmp_path, text)).sizing
    assert [(v.name, v.low, v.high, v.log, v.init, v.step) for v in sizing.variables] == [
        ("r1", 100.0, 2000.0, True, 1000.0, None), ("vin", 1.0, 2.0, False, None, 0.25)]
    assert [(o.measure, o.sense, o.sign) for o in sizing.objectives] == [("r1", "minimize", 1.0),
                                                                       ("gain", "maximize", -1.0)]
    assert (sizing.over, sizing.budget, sizing.seed, sizing.method, sizing.candidates) == ("mid", 90, 7, "random", 0)


def test_a_file_without_design_has_no_sizing(tmp_path):
    assert load_spec(write_problem(tmp_path, HEAD)).sizing is None


R1 = 'r1 = { min = 100, max = "1k" }\n'
OBJECTIVE = '[objective]\nminimize = "r1"\n'


@pytest.mark.parametrize("tail, key, message", [
    (OBJECTIVE, "objective", r"needs a \[design\] table"),
    ("[design]\n" + OBJECTIVE, "design", r"no variables"),
    ("[design]\nr1 = { min = 100 }\n" + OBJECTIVE, "design.r1", r"no max: give min and max"),
    ("[design]\nr1 = { min = 5, max = 1 }\n" + OBJECTIVE, "design.r1.min", r"min 5 must be below max 1"),
    ("[design]\nr1 = { min = 1, max = 5, scale = \"exp\" }\n" + OBJECTIVE, "design.r1.scale", r"\"linear\" or \"log\""),
    ("[design]\nr1 = { min = 0, max = 5, scale = \"log\" }\n" + OBJECTIVE, "design.r1.min", r"log scale needs min"),
    ("[design]\nr1 = { min = 1, max = 5, scale = \"log\", step = 1 }\n" + OBJECTIVE, "design.r1.step",
     r"needs scale = \"linear\""),
    ("[design]\nr1 = { min = 1, max = 5, step = 3 }\n" + OBJECTIVE, "design.r1.step", r"no whole number of steps"),
    ("[design]\nr1 = { min = 1, max = 5, init = 7 }\n" + OBJECTIVE, "design.r1.init", r"init 7 lies outside"),
    ("[design]\nr1 = { min = 1, max = 5, stepp = 1 }\n" + OBJECTIVE, "design.r1.stepp", r"unknown key"),
    ("[design]\nrb = { min = 1, max = 5 }\n" + OBJECTIVE, "design.rb", r"rb is set by the conditions"),
    ("[design]\n" + R1 + '[objective]\nminimize = "power"\n', "objective.minimize", r"no measure 'power'"),
    ("[design]\n" + R1 + '[objective]\nover = "worst"\n', "objective", r"no objective"),
    ("[design]\n" + R1 + '[objective]\nminimize = ["r1", "gain"]\nmaximize = "gain"\n', "objective",
     r"3 objectives"),
    ("[design]\n" + R1 + OBJECTIVE + 'over = "hot"\n', "objective.over", r"no condition 'hot'"),
    ("[design]\n" + R1 + OBJECTIVE + "[optimize]\nbudget = 0\n", "optimize.budget", r"must be at least 1"),
    ("[design]\n" + R1 + OBJECTIVE + "[optimize]\nmethod = \"anneal\"\n", "optimize.method", r"unknown method"),
    ("[design]\n" + R1 + OBJECTIVE + "[optimize]\nbudgets = 3\n", "optimize.budgets", r"unknown key"),
])
def test_mistakes_name_file_line_and_key(tmp_path, tail, key, message):
    path = write_problem(tmp_path, HEAD + tail)
    with pytest.raises(SpecError) as raised:
        load_spec(path)
    text = str(raised.value)
    line = next(number for number, row in enumerate(path.read_text().splitlines(), start=1)
                if row.startswith(f"[{key.split('.')[0]}]"))
    found = re.match(re.escape(str(path)) + r":(\d+): " + re.escape(key) + ": " + ".*" + message, text)
    assert found, text
    assert int(found.group(1)) >= line and "\n" not in text


def test_a_variable_the_netlist_lacks_is_named_before_anything_runs(tmp_path):
    path = write_problem(tmp_path, HEAD + "[design]\nrx = { min = 1, max = 2 }\n" + OBJECTIVE)
    with pytest.raises(SpecError, match=re.escape(f"{path}:") + r"\d+: design\.rx: the netlist has no parameter rx; "
                       r"it declares: r1, rb, vin"):
        optimize(path, progress=False)
    assert not path.with_name("sizing.optimize.json").exists()
