"""Statistics against independent computations: scipy's exact binomial test,
the binomial distribution itself, closed forms, and scipy's Spearman."""

import math

import numpy as np
import pytest
from scipy import stats as scipy_stats

from corvantide_batch import statistics


@pytest.mark.parametrize("k, n, confidence", [
    (0, 1, 0.95), (1, 1, 0.95), (0, 50, 0.95), (50, 50, 0.9), (7, 20, 0.95), (199, 200, 0.99),
    (9_990, 10_000, 0.95), (3, 1_000_000, 0.5),
])
def test_clopper_pearson_is_the_exact_binomial_interval(k, n, confidence):
    interval = statistics.clopper_pearson(k, n, confidence)
    expected = scipy_stats.binomtest(k, n).proportion_ci(confidence_level=confidence, method="exact")
    assert interval.low == pytest.approx(expected.low, rel=1e-9, abs=1e-15)
    assert interval.high == pytest.approx(expected.high, rel=1e-9, abs=1e-15)
    # The defining property: at each end the tail beyond k holds (1 - confidence) / 2.
    alpha = (1 - confidence) / 2
    if k > 0:
        assert scipy_stats.binom.sf(k - 1, n, interval.low) == pytest.approx(alpha, rel=1e-6)
    if k < n:
        assert scipy_stats.binom.cdf(k, n, interval.high) == pytest.approx(alpha, rel=1e-6)


@pytest.mark.parametrize("k, n, confidence, error", [
    (3, 2, 0.95, ValueError), (-1, 5, 0.95, ValueError), (0, 0, 0.95, ValueError),
    (1, 5, 1.0, ValueError), (1, 5, 0.0, ValueError), (1.5, 5, 0.95, TypeError),
])
def test_clopper_pearson_refuses_impossible_counts(k, n, confidence, error):
    with pytest.raises(error):
        statistics.clopper_pearson(k, n, confidence)


@pytest.mark.parametrize("target, confidence, failures", [
    (0.99, 0.95, 0), (0.999, 0.9, 0), (0.9, 0.95, 0), (0.99, 0.95, 1), (0.99, 0.95, 5), (0.95, 0.99, 3),
])
def test_sample_size_is_the_fewest_cases_that_prove_the_yield(target, confidence, failures):
    n = statistics.sample_size(target, confidence, failures)
    alpha = 1 - confidence
    # With yield exactly at the target, seeing at most `failures` failures in n cases is
    # improbable (<= alpha); with one case fewer it is not.
    assert scipy_stats.binom.cdf(failures, n, 1 - target) <= alpha
    assert scipy_stats.binom.cdf(failures, n - 1, 1 - target) > alpha
    if failures == 0:
        assert n == math.ceil(math.log(alpha) / math.log(target))


def test_process_capability_is_the_distance_to_each_limit_in_sigmas():
    values = np.array([1.0, 2.0, 3.0, 4.0, 5.0, np.nan])
    sigma = math.sqrt(2.5)
    both = statistics.process_capability(values, lower=0.0, upper=10.0)
    assert both.sigma_to_lower == pytest.approx(3 / sigma)
    assert both.sigma_to_upper == pytest.approx(7 / sigma)
    assert both.cpk == pytest.approx(3 / (3 * sigma)) == both.cpl
    upper_only = statistics.process_capability(values, upper=4.0)
    assert upper_only.cpl is None and upper_only.cpk == pytest.approx(1 / (3 * sigma))
    assert statistics.process_capability([2.0, 2.0], lower=1.0).sigma_to_lower == math.inf


def test_describe_points_at_the_extremes_among_missing_values():
    description = statistics.describe([np.nan, 3.0, -1.0, np.nan, 7.0])
    assert (description.count, description.min, description.argmin, description.max, description.argmax) == (3, -1.0, 2, 7.0, 4)
    assert description.sigma == pytest.approx(np.std([3.0, -1.0, 7.0], ddof=1))
    with pytest.raises(ValueError):
        statistics.describe([np.nan])


def test_rank_correlation_and_regression_against_scipy_and_the_model():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(4000, 3))
    x[:, 2] = np.round(x[:, 2], 1)  # ties, ranked as scipy ranks them
    y = 3.0 * x[:, 0] - 2.0 * x[:, 1]
    rho = statistics.spearman_rank_correlation(y, x)
    for column in range(3):
        assert rho[column] == pytest.approx(scipy_stats.spearmanr(y, x[:, column]).statistic, abs=1e-12)
    src, r_squared = statistics.standardized_regression(y, x)
    scale = x.std(axis=0) / y.std()
    assert src == pytest.approx(np.array([3.0, -2.0, 0.0]) * scale, abs=1e-9)
    assert r_squared == pytest.approx(1.0)
    ranked = statistics.sensitivities("y", y, {"a": x[:, 0], "b": x[:, 1], "c": x[:, 2]})
    assert [item.parameter for item in ranked] == ["a", "b", "c"]
