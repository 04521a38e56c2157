"""The characterisation file's mistakes, each with its message naming the file, the line and the key."""

import re

import pytest

from corvantide_batch import SpecError, characterize, load_spec

from divider import write_spec

HEAD = 'netlist = "divider.cir"\n'
MEASURE = '[measures.out]\nscalar = "out"\n'


@pytest.mark.parametrize("text, line, message", [
    (HEAD + MEASURE + "mni = 1\n", 4, r"measures\.out\.mni: unknown key; did you mean 'min'\? known here: band, "),
    (HEAD + "titel = 1\n" + MEASURE, 2, r"titel: unknown key; did you mean 'title'\?"),
    (HEAD + "[conditions.monte_carlo]\ncount = 3\nseeds = 1\n" + MEASURE, 4,
     r"conditions\.monte_carlo\.seeds: unknown key; did you mean 'seed'\?"),
    (MEASURE, None, r"no netlist: add netlist = "),
    ('netlist = "missing.cir"\n' + MEASURE, 1, r"netlist: netlist not found: .*missing\.cir"),
    (HEAD + MEASURE + "min = 2\nmax = 1\n", 4, r"measures\.out\.min: min 2 is above max 1"),
    (HEAD + MEASURE + "min = 1\ntyp = 3\nmax = 2\n", 5, r"measures\.out\.typ: typ 3 lies outside"),
    (HEAD + MEASURE + 'min = "5 meg"\n', 4, r"measures\.out\.min: '5 meg' is not a number"),
    (HEAD + "[measures.out]\nfigure = \"gbw\"\nvector = \"out\"\n", 3, r"measures\.out\.figure: unknown figure"),
    (HEAD + "[measures.out]\nfigure = \"ugbw\"\n", 2, r"measures\.out: figure ugbw needs vector"),
    (HEAD + "[measures.out]\nscalar = \"out\"\nexpression = \"out\"\n", 2, r"exactly one of scalar, figure or"),
    (HEAD + "[measures.out]\nexpression = \"__import__('os')\"\n", 3, r"unknown function __import__"),
    (HEAD + "[measures.out]\nexpression = \"out.real\"\n", 3, r"'out\.real' is not allowed"),
    (HEAD + "[measures.out]\nexpression = \"out +\"\n", 3, r"not an expression"),
    (HEAD + "[conditions]\nsweep = { r1 = [] }\n" + MEASURE, 3, r"conditions\.sweep\.r1: has no values"),
    (HEAD + "[conditions]\nsweep = { r1 = [1] }\n[conditions.corners.slow]\nr1 = 2\n" + MEASURE, 5,
     r"conditions\.corners\.slow\.r1: r1 is set by both sweep and corners"),
    (HEAD + "[conditions.monte_carlo]\ncount = 10\nvary = { r1 = \"gauss:1:2\" }\n" + MEASURE, 4,
     r"conditions\.monte_carlo\.vary\.r1: .*gauss"),
    (HEAD + "[conditions.monte_carlo]\ncount = 0\n" + MEASURE, 3, r"conditions\.monte_carlo\.count: must be at"),
    (HEAD + "[conditions.corners.slow]\nr1 = 2\n[conditions.monte_carlo]\ncount = 3\nat = [{ corner = \"fast\" }]\n"
     + MEASURE, 6, r"conditions\.monte_carlo\.at\.corner: no corner 'fast'; the corners are: slow"),
    (HEAD + "[conditions]\nsweep = { vin = [1, 2] }\n[conditions.monte_carlo]\ncount = 3\nat = [{ vin = 3 }]\n" + MEASURE,
     6, r"conditions\.monte_carlo\.at: no condition matches \{ vin = 3 \}; swept: vin = 1, 2"),
    (HEAD + "[conditions]\nsweep = { vin = [1, 2] }\n[conditions.monte_carlo]\ncount = 3\nat = [{ vn = 1 }]\n" + MEASURE,
     6, r"conditions\.monte_carlo\.at\.vn: unknown key; did you mean 'vin'\?"),
    (HEAD + "[conditions.monte_carlo]\ncount = 3\nset = { r1 = 2 }\n" + MEASURE, 4,
     r"conditions\.monte_carlo\.set: set needs at"),
    (HEAD + "[conditions]\nsweep = { vin = [1, 2] }\n[conditions.monte_carlo]\ncount = 3\nat = [{ vin = 1 }]\n"
     "set = { vin = 2 }\n" + MEASURE, 7, r"conditions\.monte_carlo\.set\.vin: vin is swept"),
    (HEAD + "[conditions]\nunits = { vin = 1 }\n" + MEASURE, 3, r"conditions\.units\.vin: must be a string"),
    # Case counts past the limit are refused before any case is made (not a 745 GiB allocation).
    (HEAD + "[conditions.monte_carlo]\ncount = 100000000000\n" + MEASURE, 3,
     r"conditions\.monte_carlo\.count: 1 condition x 100,000,000,000 draws make 100,000,000,000 cases, more than "
     r"the 10,000,000 one run can hold \(they would need about 54,000 GB of memory\); split them into several runs$"),
    (HEAD + "[conditions.corners.a]\nr1 = 1\n[conditions.corners.b]\nr1 = 2\n[conditions.monte_carlo]\n"
     "count = 6000000\nvary = { r2 = \"normal:1k:10\" }\n" + MEASURE, 7,
     r"conditions\.monte_carlo\.count: 2 conditions x 6,000,000 draws make 12,000,000 cases"),
    (HEAD + "[conditions]\nsweep = { " + ", ".join(f"p{i} = [{', '.join(map(str, range(100)))}]" for i in range(4))
     + " }\n" + MEASURE, 3, r"conditions\.sweep: the conditions make 100,000,000 cases"),
    (HEAD + "[yield]\ntarget = 1.5\n" + MEASURE, 3, r"yield\.target: must lie strictly between 0 and 1"),
    (HEAD + "[measures]\nout = 1\n", 3, r"measures\.out: must be a table"),
    (HEAD + "[measures.out\nscalar = 1\n", 2, r"not valid TOML"),
])
def test_mistakes_name_file_line_and_key(tmp_path, text, line, message):
    path = write_spec(tmp_path, text)
    with pytest.raises(SpecError) as raised:
        load_spec(path)
    where = f"{re.escape(str(path))}:{line}: " if line is not None else f"{re.escape(str(path))}: "
    assert re.match(where + ".*" + message, str(raised.value)), str(raised.value)
    assert "\n" not in str(raised.value)


@pytest.mark.parametrize("measure, line, message", [
    ('[measures.gain]\nscalar = "gain_db"\n', 6, r"measures\.gain\.scalar: no case produces scalar 'gain_db'; "
     r"the cases give: in, mid, out, v1#branch"),
    ('[measures.ugbw]\nfigure = "ugbw"\nvector = "v(nowhere)"\n', 7, r"measures\.ugbw\.vector: no case produces "
     r"vector 'v\(nowhere\)'"),
    ('[measures.g]\nexpression = "out / vdd"\n', 6, r"measures\.g\.expression: vdd is no parameter, scalar or "
     r"earlier measure"),
])
def test_a_measure_no_case_produces_stops_before_the_batch(tmp_path, measure, line, message):
    spec = write_spec(tmp_path, HEAD + "[conditions.monte_carlo]\ncount = 50\nvary = { r1 = \"normal:1k:10\" }\n"
                      + measure)
    with pytest.raises(SpecError, match=re.escape(f"{spec}:{line}: ") + message):
        characterize(spec, progress=False)
    # Only the first case ran: the batch's other 49 never started.
    from corvantide_batch import open_store
    with open_store(spec.with_suffix(".sqlite")) as store:
        assert store.case_count() == 1


def test_a_condition_naming_no_netlist_parameter_is_a_spec_error(tmp_path):
    spec = write_spec(tmp_path, HEAD + "[conditions]\nfixed = { vdd = 1 }\n" + MEASURE)
    with pytest.raises(SpecError, match=r"conditions: .*unknown parameter: vdd; the netlist declares: r1, r2, r3, vin"):
        characterize(spec, progress=False)


def test_monte_carlo_at_chosen_conditions_beside_the_corners(tmp_path):
    path = write_spec(tmp_path, HEAD + """
[conditions]
sweep = { vin = [1, 2], temp = [-40, 27] }
[conditions.corners.slow]
r1 = "1.1k"
[conditions.corners.fast]
r1 = "0.9k"
[conditions.monte_carlo]
count = 20
vary = { r2 = "normal:1k:10" }
at = [{ corner = "slow", vin = 1, temp = 27 }, { corner = "fast", temp = -40 }]
set = { r1 = "1.05k" }
""" + MEASURE)
    spec = load_spec(path)
    corners = [c for c in spec.conditions if not c.monte_carlo]
    monte = [c for c in spec.conditions if c.monte_carlo]
    assert len(corners) == 8 and [c.name for c in corners[:2]] == ["slow vin=1 temp=-40", "slow vin=1 temp=27"]
    assert [c.name for c in monte] == ["slow vin=1 temp=27 Monte Carlo", "fast vin=1 temp=-40 Monte Carlo",
                                       "fast vin=2 temp=-40 Monte Carlo"]
    assert all(c.values["r1"] == 1050 for c in monte) and corners[0].values["r1"] == 1100
    assert spec.units == {"temp": "degC"}


@pytest.mark.parametrize("count, refused", [(9_999_990, False), (10_000_000, True)])
def test_the_case_limit_counts_draws_only_where_they_run(tmp_path, count, refused):
    # 8 corner conditions run once; the draws run at one of them.
    path = write_spec(tmp_path, HEAD + f"""
[conditions]
sweep = {{ vin = [1, 2], temp = [-40, 27] }}
[conditions.corners.slow]
r1 = "1.1k"
[conditions.corners.fast]
r1 = "0.9k"
[conditions.monte_carlo]
count = {count}
vary = {{ r2 = "normal:1k:10" }}
at = [{{ corner = "slow", vin = 1, temp = 27 }}]
""" + MEASURE)
    if not refused:
        assert len(load_spec(path).conditions) == 9
        return
    with pytest.raises(SpecError, match=r"conditions\.monte_carlo\.count: 8 corner conditions and 1 condition x "
                                         r"10,000,000 draws make 10,000,008 cases, more than"):
        load_spec(path)
