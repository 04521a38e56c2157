import json
import math
import statistics

import numpy as np
import pytest

import corvantide_batch as cb


def test_grid_is_the_product_in_given_order_last_parameter_fastest():
    cases = cb.grid({"r": [2e3, 1e3]}, c=[1e-9, 2e-9, 3e-9])
    assert list(cases) == [{"r": r, "c": c} for r in (2e3, 1e3) for c in (1e-9, 2e-9, 3e-9)]
    assert cases.meta == {"generator": "grid", "axes": {"r": [2e3, 1e3], "c": [1e-9, 2e-9, 3e-9]}}
    assert list(cb.grid(r=np.array([1, 2]), c=5.0)) == [{"r": 1.0, "c": 5.0}, {"r": 2.0, "c": 5.0}]
    # A library section takes names, and the meta makes the same cases again.
    sections = cb.grid({"lib": ["tt", "ss"], "lib:models.lib": "ff"}, temp=[27])
    assert list(sections) == [{"lib": "tt", "lib:models.lib": "ff", "temp": 27.0},
                              {"lib": "ss", "lib:models.lib": "ff", "temp": 27.0}]
    assert cb.reproduce(json.loads(json.dumps(sections.meta))) == sections


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: cb.grid({"r": [1]}, r=[2]), "grid: parameter r given twice"),
        (lambda: cb.grid(r=[]), "grid: parameter r has no values"),
        (lambda: cb.grid(r=["1k"]), "grid: parameter r takes numbers, not '1k'"),
        (lambda: cb.grid(lib=[1.0]), "grid: lib takes section names such as 'tt', not 1.0"),
        (lambda: cb.corners({}), "corners: no corners given"),
        (lambda: cb.normal(0, 0), "normal: sigma must be positive, not 0"),
        (lambda: cb.normal(math.nan, 1), "mean must be finite, not nan"),
        (lambda: cb.uniform(2, 1), "uniform: low must be below high, not 2 >= 1"),
        (lambda: cb.log_uniform(0, 1), "log_uniform: needs 0 < low < high, not low=0, high=1"),
        (lambda: cb.monte_carlo(0, {"r": cb.uniform(0, 1)}, seed=1), "n must be a positive integer, not 0"),
        (lambda: cb.monte_carlo(2, {"r": cb.uniform(0, 1)}, seed=-1), "seed must be a non-negative integer, not -1"),
        (lambda: cb.latin_hypercube(2, {"r": cb.uniform(0, 1)}, seed=1, base={"r": 1}),
         "latin_hypercube: parameter r is both in base and drawn"),
    ],
)
def test_generator_errors_say_what_is_wrong(call, text):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == text


def test_corners_keep_their_names_in_order():
    cases = cb.corners({"slow": {"r": 1.1e3, "c": 1.1e-9}, "fast": {"r": 0.9e3, "c": 0.9e-9}})
    assert list(cases) == [{"r": 1.1e3, "c": 1.1e-9}, {"r": 0.9e3, "c": 0.9e-9}]
    assert cases.corners == ["slow", "fast"]
    assert cases.meta["generator"] == "corners"
    assert cases.meta["corners"]["fast"] == {"r": 0.9e3, "c": 0.9e-9}


DISTRIBUTIONS = {"r": cb.normal(1e3, 50.0), "c": cb.log_uniform(1e-10, 1e-8), "g": cb.uniform(-1.0, 3.0)}


@pytest.mark.parametrize("sampler", [cb.monte_carlo, cb.latin_hypercube])
def test_samplers_reproduce_from_the_stored_seed(sampler):
    first = sampler(50, DISTRIBUTIONS, seed=7, base={"vdd": 1.8})
    assert list(first) == list(sampler(50, DISTRIBUTIONS, seed=7, base={"vdd": 1.8}))
    assert list(first) != list(sampler(50, DISTRIBUTIONS, seed=8, base={"vdd": 1.8}))
    assert all(case["vdd"] == 1.8 and set(case) == {"vdd", "r", "c", "g"} for case in first)
    assert first.meta["seed"] == 7
    assert first.meta["distributions"]["c"] == {"distribution": "log_uniform", "low": 1e-10, "high": 1e-8}
    unseeded = sampler(5, DISTRIBUTIONS)
    assert isinstance(unseeded.meta["seed"], int)
    assert list(unseeded) == list(sampler(5, DISTRIBUTIONS, seed=unseeded.meta["seed"]))


@pytest.mark.parametrize("sampler", [cb.monte_carlo, cb.latin_hypercube])
def test_samples_follow_their_distributions(sampler):
    n = 10_000
    cases = sampler(n, DISTRIBUTIONS, seed=2024)
    r = np.array([case["r"] for case in cases])
    log_c = np.log10([case["c"] for case in cases])
    g = np.array([case["g"] for case in cases])
    # Five standard errors either side: a wrong mean, spread or scale fails, chance almost never does.
    assert abs(r.mean() - 1e3) < 5 * 50.0 / math.sqrt(n)
    assert abs(r.std() - 50.0) < 5 * 50.0 / math.sqrt(2 * n)
    uniform_sigma = 2.0 / math.sqrt(3)  # of log10(c) on [-10, -8]
    assert abs(log_c.mean() + 9.0) < 5 * uniform_sigma / math.sqrt(n)
    assert log_c.min() >= -10 and log_c.max() < -8
    assert g.min() >= -1.0 and g.max() < 3.0
    assert abs(g.mean() - 1.0) < 5 * (4.0 / math.sqrt(12)) / math.sqrt(n)


def test_latin_hypercube_puts_one_case_in_each_stratum_of_each_dimension():
    n = 200
    cases = cb.latin_hypercube(n, DISTRIBUTIONS, seed=3)
    to_unit = {
        "r": lambda x: statistics.NormalDist(1e3, 50.0).cdf(x),
        "c": lambda x: (math.log(x) - math.log(1e-10)) / (math.log(1e-8) - math.log(1e-10)),
        "g": lambda x: (x + 1.0) / 4.0,
    }
    for name, cdf in to_unit.items():
        strata = sorted(math.floor(cdf(case[name]) * n) for case in cases)
        assert strata == list(range(n)), name


def test_monte_carlo_is_not_stratified():
    # An independent draw of 200 almost surely leaves some of 200 strata empty (the chance
    # that it does not is 200!/200**200).
    cases = cb.monte_carlo(200, {"g": cb.uniform(0.0, 1.0)}, seed=3)
    assert len({math.floor(case["g"] * 200) for case in cases}) < 200


def test_cases_from_a_plain_list_and_corner_count():
    cases = cb.Cases([{"r": 1}, {"r": np.float64(2.5)}])
    assert list(cases) == [{"r": 1.0}, {"r": 2.5}] and cases.meta == {"generator": "list"}
    assert cb.Cases.of(cases) is cases
    with pytest.raises(ValueError, match="^1 corner names for 2 cases$"):
        cb.Cases([{"r": 1}, {"r": 2}], corners=["a"])


@pytest.mark.parametrize(
    "make",
    [
        lambda: cb.grid(r=[2e3, 1e3], c=[1e-9, 2e-9]),
        lambda: cb.corners({"slow": {"r": 1.1e3}, "fast": {"r": 0.9e3}}),
        lambda: cb.monte_carlo(20, DISTRIBUTIONS, seed=5, base={"vdd": 1.8}),
        lambda: cb.latin_hypercube(20, DISTRIBUTIONS),
    ],
    ids=["grid", "corners", "monte_carlo", "latin_hypercube"],
)
def test_cases_are_made_again_from_their_stored_meta(make):
    cases = make()
    stored = json.loads(json.dumps(cases.meta))  # as the store keeps it
    again = cb.reproduce(stored)
    assert list(again) == list(cases) and again.corners == cases.corners and again.meta == cases.meta


def test_cases_without_a_generator_cannot_be_made_again():
    with pytest.raises(ValueError, match="^cases made by 'list' cannot be made again from their meta$"):
        cb.reproduce(cb.Cases([{"r": 1.0}]).meta)
