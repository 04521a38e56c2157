"""The command line's parameter syntax: numbers with SPICE suffixes, lists and
ranges, corners, distributions, and how they combine into cases."""

import math

import pytest

from corvantide_batch import samplers
from corvantide_batch.cli_parameters import (
    CaseRequest,
    ParameterError,
    build_cases,
    check_declared,
    format_number,
    parse_corner,
    parse_distribution,
    parse_number,
    parse_sweep,
)


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("1", 1.0), ("-2.5", -2.5), (".5", 0.5), ("1e3", 1e3), ("1E-12", 1e-12), ("+3.", 3.0),
        ("1k", 1e3), ("2.2K", 2.2e3), ("1meg", 1e6), ("1MEG", 1e6), ("1Meg", 1e6), ("1m", 1e-3),
        ("1M", 1e-3), ("1u", 1e-6), ("1n", 1e-9), ("1p", 1e-12), ("1f", 1e-15), ("1g", 1e9),
        ("1t", 1e12), ("1.5e-3k", 1.5), (" 4.7u ", 4.7e-6),
    ],
)
def test_numbers_with_spice_suffixes(text, value):
    assert parse_number(text) == pytest.approx(value, rel=1e-15)


@pytest.mark.parametrize("text", ["", "k", "1x", "10pF", "1 k", "1kk", "1e", "1,5", "inf", "nan", "1e999"])
def test_numbers_that_are_refused_say_what_to_write(text):
    with pytest.raises(ParameterError, match="is not|too large"):
        parse_number(text)


@pytest.mark.parametrize(
    ("text", "name", "values"),
    [
        ("r=1k", "r", [1e3]),
        ("r=1k,2.2k,4.7k", "r", [1e3, 2.2e3, 4.7e3]),
        ("r=5k,1k", "r", [5e3, 1e3]),  # kept in the order given
        ("r=1k:10k:4", "r", [1e3, 4e3, 7e3, 10e3]),
        ("r=1k:10k:lin:4", "r", [1e3, 4e3, 7e3, 10e3]),
        ("r=10k:1k:4", "r", [10e3, 7e3, 4e3, 1e3]),  # a falling range
        ("r=1k:1meg:log:4", "r", [1e3, 1e4, 1e5, 1e6]),
        ("r=1k:1meg:LOG:7", "r", [10 ** (3 + k / 2) for k in range(7)]),
        ("v=-1:1:3", "v", [-1.0, 0.0, 1.0]),
        ("c_load=1p:3p:2", "c_load", [1e-12, 3e-12]),
    ],
)
def test_sweeps(text, name, values):
    parsed_name, parsed = parse_sweep(text)
    assert parsed_name == name
    assert parsed == pytest.approx(values, rel=1e-12)


def test_range_points_are_the_decimal_values_meant():
    _, values = parse_sweep("c=1.1n:3.3n:log:9")
    assert values[0] == 1.1e-9 and values[-1] == 3.3e-9
    assert parse_sweep("c=1n:3n:3")[1] == [1e-9, 2e-9, 3e-9]  # not 1.9999999999999997e-09
    assert parse_sweep("r=0.1:0.3:3")[1] == [0.1, 0.2, 0.3]


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("r", "write NAME=VALUES"),
        ("=1k", "write NAME=VALUES"),
        ("r=", "no value"),
        ("r=1k,,2k", "is not a number"),
        ("r=1k:2k", "bad range"),
        ("r=1k:2k:1", "at least 2"),
        ("r=1k:2k:2.5", "whole number"),
        ("r=1k:2k:x", "whole number"),
        ("r=1k:2k:dec:5", "bad range"),
        ("r=1k:1k:5", "equal"),
        ("r=0:1k:log:5", "above 0"),
        ("r=-1k:-1:log:5", "above 0"),
        ("r=1k:2k:log:5:6", "bad range"),
        ("r=1q:2k:5", "is not a number"),
    ],
)
def test_bad_sweeps(text, message):
    with pytest.raises(ParameterError, match=message):
        parse_sweep(text)


def test_corners_and_their_errors():
    assert parse_corner("slow:vtn=0.75,kp=100u") == ("slow", {"vtn": 0.75, "kp": 100e-6})
    for text, message in [("slow", "NAME:PARAM=VALUE"), ("slow:", "NAME:PARAM=VALUE"),
                          (":a=1", "NAME:PARAM=VALUE"), ("slow:a=1,a=2", "twice"),
                          ("slow:a", "NAME=VALUES"), ("slow:a=x", "is not a number")]:
        with pytest.raises(ParameterError, match=message):
            parse_corner(text)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("a=normal:0:5m", samplers.normal(0.0, 5e-3)),
        ("a=NORMAL:1k:10", samplers.normal(1e3, 10.0)),
        ("c=uniform:2.7p:3.3p", samplers.uniform(2.7e-12, 3.3e-12)),
        ("r=loguniform:1k:1meg", samplers.log_uniform(1e3, 1e6)),
        ("r=log_uniform:1k:1meg", samplers.log_uniform(1e3, 1e6)),
    ],
)
def test_distributions(text, expected):
    name, distribution = parse_distribution(text)
    assert name == text.split("=")[0]
    assert distribution == expected


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("a=gauss:0:1", "normal:MEAN:SIGMA"),
        ("a=normal:0", "normal:MEAN:SIGMA"),
        ("a=normal:0:1:2", "normal:MEAN:SIGMA"),
        ("a=normal:0:-1", "sigma must be positive"),
        ("a=uniform:2:1", "low must be below high"),
        ("a=loguniform:0:1", "0 < low < high"),
        ("a=normal:x:1", "is not a number"),
    ],
)
def test_bad_distributions(text, message):
    with pytest.raises(ParameterError, match=message):
        parse_distribution(text)


def test_cases_are_every_combination_with_corner_names():
    case_request = CaseRequest(sweeps=[parse_sweep("r=1k,2k")], corners=[parse_corner("slow:c=2n"), parse_corner("fast:c=1n")],
                    distributions=[parse_distribution("x=uniform:0:1")], monte_carlo=3, seed=7)
    cases = build_cases(case_request)
    assert len(cases) == 2 * 2 * 3
    assert [case["r"] for case in cases] == [1e3] * 6 + [2e3] * 6
    assert [case["c"] for case in cases[:6]] == [2e-9] * 3 + [1e-9] * 3
    assert cases.corners == (["slow"] * 3 + ["fast"] * 3) * 2
    draws = [case["x"] for case in cases[:3]]
    assert [case["x"] for case in cases[3:6]] == draws  # the same draws at every corner and point
    assert draws == [case["x"] for case in samplers.monte_carlo(3, {"x": samplers.uniform(0, 1)}, seed=7)]
    assert cases.meta["monte_carlo"]["seed"] == 7


def test_library_sections_sweep_with_numbers():
    cases = build_cases(CaseRequest(sweeps=[parse_sweep("lib=tt,ss"), parse_sweep("temp=-40,125")]))
    assert list(cases) == [{"lib": "tt", "temp": -40.0}, {"lib": "tt", "temp": 125.0},
                           {"lib": "ss", "temp": -40.0}, {"lib": "ss", "temp": 125.0}]


def test_single_sources_keep_their_generator_meta():
    assert build_cases(CaseRequest()) == [{}]
    assert build_cases(CaseRequest(sweeps=[parse_sweep("r=1,2")])).meta["generator"] == "grid"
    monte_carlo = build_cases(CaseRequest(distributions=[parse_distribution("x=normal:0:1")], monte_carlo=4, seed=3))
    assert monte_carlo.meta["generator"] == "monte_carlo" and monte_carlo.meta["seed"] == 3


@pytest.mark.parametrize(
    ("case_request", "message"),
    [
        (CaseRequest(sweeps=[("r", [1.0]), ("r", [2.0])]), "given twice by -p"),
        (CaseRequest(sweeps=[("r", [1.0])], corners=[("slow", {"r": 2.0})]), "by -p and by --corner"),
        (CaseRequest(corners=[("slow", {"r": 2.0}), ("slow", {"r": 3.0})]), "--corner slow is given twice"),
        (CaseRequest(sweeps=[("r", [1.0])], distributions=[("r", samplers.normal(0, 1))], monte_carlo=2),
         "by -p and by --dist"),
        (CaseRequest(distributions=[("x", samplers.normal(0, 1))]), "--dist needs --monte-carlo"),
        (CaseRequest(monte_carlo=5), "needs at least one --dist"),
        (CaseRequest(distributions=[("x", samplers.normal(0, 1))], monte_carlo=0), "positive number"),
        (CaseRequest(seed=3), "--seed is for --monte-carlo"),
        (CaseRequest(distributions=[("x", samplers.normal(0, 1))], monte_carlo=2, seed=-1), "non-negative"),
    ],
)
def test_conflicting_or_incomplete_options(case_request, message):
    with pytest.raises(ParameterError, match=message):
        build_cases(case_request)


def test_undeclared_parameters_list_what_the_netlist_declares():
    case_request = CaseRequest(sweeps=[("r", [1.0]), ("rr", [2.0])])
    with pytest.raises(ParameterError, match=r"^unknown parameter 'rr'; the netlist declares: r, c$"):
        check_declared(case_request, ["r", "c"])
    with pytest.raises(ParameterError, match=r"did you mean 'r'"):
        check_declared(CaseRequest(sweeps=[("R", [1.0])]), ["r", "c"])
    check_declared(CaseRequest(corners=[("a", {"c": 1.0})]), ["r", "c"])


@pytest.mark.parametrize(
    ("value", "text"),
    [(2200.0, "2.2k"), (1e-12, "1p"), (4.7e-6, "4.7u"), (1e6, "1meg"), (0.0, "0"), (-3e-3, "-3m"), (1.0, "1"),
     (123456.0, "123.5k"), (1e20, "1e+08t")],
)
def test_short_number_text_reads_back(value, text):
    assert format_number(value) == text
    if "e" not in text:
        assert math.isclose(parse_number(text), value, rel_tol=1e-3)
