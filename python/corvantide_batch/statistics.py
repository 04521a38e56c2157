"""Statistics of a characterisation: yield and its exact interval, the sample
size a yield claim needs, process capability, and sensitivities.

One function per quantity, named after its method, each returning a small
frozen record (as ``scipy.stats`` does):

* ``clopper_pearson(k, n, confidence)``: the exact binomial interval of a
  proportion from the beta quantiles, ``Beta(a/2; k, n-k+1)`` and
  ``Beta(1-a/2; k+1, n-k)``, with the ends 0 and 1 where k is 0 or n.
* ``yield_estimate(passed, total, confidence)``: the observed yield with that
  interval.
* ``yield_lower_bound(passed, total, confidence)``: the one-sided lower bound,
  ``Beta(1 - confidence; passed, total - passed + 1)``: the yield claim.
* ``sample_size(target, confidence, failures)``: the fewest cases that, with at
  most ``failures`` of them failing, let one claim ``yield >= target`` at that
  confidence (the one-sided Clopper-Pearson lower bound reaches the target);
  with no failures it is ``ceil(ln(1 - confidence) / ln(target))``.
* ``process_capability(values, lower, upper)``: Cpk and the distance of the
  mean to each limit in standard deviations.
* ``spearman_rank_correlation`` and ``standardized_regression``: how strongly a
  measure follows each varied parameter, combined and sorted by
  ``sensitivities``.
* ``describe(values)``: count, mean, sigma, min, max and where they are.

The beta quantiles come from scipy (``pip install corvantide[characterize]``);
everything else is numpy.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np

__all__ = [
    "Interval",
    "ProcessCapability",
    "Sensitivity",
    "Description",
    "YieldEstimate",
    "clopper_pearson",
    "describe",
    "process_capability",
    "sample_size",
    "sensitivities",
    "spearman_rank_correlation",
    "standardized_regression",
    "yield_estimate",
    "yield_lower_bound",
]

SCIPY_HINT = "the yield intervals need scipy: pip install 'corvantide[characterize]' (or pip install scipy)"


def _beta_ppf(q: float, a: float, b: float) -> float:
    try:  # the inverse of the regularised incomplete beta function is the beta quantile
        from scipy.special import betaincinv
    except ImportError:
        raise ImportError(SCIPY_HINT) from None
    return float(betaincinv(a, b, q))


def _check_confidence(confidence: float) -> None:
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must lie strictly between 0 and 1, not {confidence}")


@dataclass(frozen=True)
class Interval:
    """A two-sided confidence interval ``[low, high]`` of a proportion."""

    low: float
    high: float
    confidence: float
    method: str


def clopper_pearson(k: int, n: int, confidence: float = 0.95) -> Interval:
    """The exact (Clopper-Pearson) interval of a binomial proportion: ``k``
    successes in ``n`` trials; each tail holds at most ``(1 - confidence) / 2``."""
    if isinstance(k, bool) or isinstance(n, bool) or int(k) != k or int(n) != n:
        raise TypeError(f"k and n must be integers, not {k!r} and {n!r}")
    k, n = int(k), int(n)
    if n < 1 or not 0 <= k <= n:
        raise ValueError(f"clopper_pearson needs 0 <= k <= n and n >= 1, not k={k}, n={n}")
    _check_confidence(confidence)
    alpha = 1.0 - confidence
    low = 0.0 if k == 0 else _beta_ppf(alpha / 2, k, n - k + 1)
    high = 1.0 if k == n else _beta_ppf(1 - alpha / 2, k + 1, n - k)
    return Interval(low, high, confidence, "clopper-pearson")


@dataclass(frozen=True)
class YieldEstimate:
    """``passed`` of ``total`` cases met the limits: ``value`` and its ``interval``."""

    passed: int
    total: int
    value: float
    interval: Interval


def yield_estimate(passed: int, total: int, confidence: float = 0.95) -> YieldEstimate:
    """The observed yield ``passed / total`` with its Clopper-Pearson interval."""
    interval = clopper_pearson(passed, total, confidence)
    return YieldEstimate(int(passed), int(total), passed / total, interval)


def _lower_bound(passed: int, n: int, confidence: float) -> float:
    """One-sided Clopper-Pearson lower bound: ``Beta(1 - confidence; passed, n - passed + 1)``."""
    return 0.0 if passed == 0 else _beta_ppf(1.0 - confidence, passed, n - passed + 1)


def yield_lower_bound(passed: int, total: int, confidence: float = 0.95) -> float:
    """The one-sided Clopper-Pearson lower bound of the yield ``passed / total``:
    the yield is at least this with the given confidence (the claim that
    ``sample_size`` plans for)."""
    if isinstance(passed, bool) or isinstance(total, bool) or int(passed) != passed or int(total) != total:
        raise TypeError(f"passed and total must be integers, not {passed!r} and {total!r}")
    if total < 1 or not 0 <= passed <= total:
        raise ValueError(f"yield_lower_bound needs 0 <= passed <= total and total >= 1, not {passed}, {total}")
    _check_confidence(confidence)
    return _lower_bound(int(passed), int(total), confidence)


def sample_size(target: float, confidence: float = 0.95, failures: int = 0) -> int:
    """The fewest cases ``n`` for which ``n - failures`` passing cases give a
    one-sided Clopper-Pearson lower bound of at least ``target``."""
    if not 0.0 < target < 1.0:
        raise ValueError(f"target yield must lie strictly between 0 and 1, not {target}")
    _check_confidence(confidence)
    if isinstance(failures, bool) or int(failures) != failures or failures < 0:
        raise ValueError(f"failures must be a non-negative integer, not {failures!r}")
    failures = int(failures)
    # Zero failures has a closed form; it is also a lower bound of the answer for more.
    start = max(failures + 1, math.ceil(math.log(1.0 - confidence) / math.log(target)))
    if failures == 0:
        return start
    high = start
    while _lower_bound(high - failures, high, confidence) < target:
        high *= 2
    low = start - 1  # the bound grows with n at fixed failures: bisect between low (too few) and high
    while high - low > 1:
        middle = (low + high) // 2
        if _lower_bound(middle - failures, middle, confidence) >= target:
            high = middle
        else:
            low = middle
    return high


@dataclass(frozen=True)
class ProcessCapability:
    """Cpk of values against their limits (``None`` where a limit is absent).

    ``cpl = (mean - lower) / (3 sigma)``, ``cpu = (upper - mean) / (3 sigma)``,
    ``cpk = min(cpl, cpu)``; ``sigma_to_lower`` and ``sigma_to_upper`` are the
    same distances in sigmas (3 cpl, 3 cpu). ``sigma`` is the sample standard
    deviation (ddof 1); with sigma 0 the distances are +-inf.
    """

    mean: float
    sigma: float
    cpk: float | None
    cpl: float | None
    cpu: float | None
    sigma_to_lower: float | None
    sigma_to_upper: float | None


def _ratio(numerator: float, denominator: float) -> float:
    if denominator > 0:
        return numerator / denominator
    return math.inf if numerator > 0 else (-math.inf if numerator < 0 else 0.0)


def process_capability(values: Sequence[float] | np.ndarray, lower: float | None = None,
                       upper: float | None = None) -> ProcessCapability:
    """Cpk and sigma to each limit of the finite ``values`` (at least two)."""
    array = np.asarray(values, dtype=float)
    array = array[np.isfinite(array)]
    if array.size < 2:
        raise ValueError(f"process_capability needs at least two finite values, not {array.size}")
    mean, sigma = float(array.mean()), float(array.std(ddof=1))
    to_lower = _ratio(mean - lower, sigma) if lower is not None else None
    to_upper = _ratio(upper - mean, sigma) if upper is not None else None
    cpl = to_lower / 3 if to_lower is not None else None
    cpu = to_upper / 3 if to_upper is not None else None
    present = [value for value in (cpl, cpu) if value is not None]
    return ProcessCapability(mean, sigma, min(present) if present else None, cpl, cpu, to_lower, to_upper)


@dataclass(frozen=True)
class Description:
    """Count, mean, sample sigma, min and max of the finite values; ``argmin`` and
    ``argmax`` are positions in the values given (NaN entries count as positions)."""

    count: int
    mean: float
    sigma: float
    min: float
    max: float
    argmin: int
    argmax: int


def describe(values: Sequence[float] | np.ndarray) -> Description:
    """The description of the finite values; ValueError when there is none."""
    array = np.asarray(values, dtype=float)
    finite = np.isfinite(array)
    count = int(finite.sum())
    if count == 0:
        raise ValueError("describe needs at least one finite value")
    masked_low = np.where(finite, array, np.inf)
    masked_high = np.where(finite, array, -np.inf)
    chosen = array[finite]
    sigma = float(chosen.std(ddof=1)) if count > 1 else 0.0
    return Description(count, float(chosen.mean()), sigma, float(chosen.min()), float(chosen.max()),
                   int(np.argmin(masked_low)), int(np.argmax(masked_high)))


def _ranks(values: np.ndarray) -> np.ndarray:
    """Ranks along the first axis, ties sharing their mean rank (as scipy's rankdata)."""
    order = np.argsort(values, axis=0, kind="stable")
    ranks = np.empty_like(values, dtype=float)
    columns = values if values.ndim == 2 else values[:, None]
    ranks_2d = ranks if values.ndim == 2 else ranks[:, None]
    order_2d = order if values.ndim == 2 else order[:, None]
    n = columns.shape[0]
    for column in range(columns.shape[1]):
        sorted_values = columns[order_2d[:, column], column]
        # Runs of equal values: each gets the mean of its positions (1-based).
        starts = np.flatnonzero(np.r_[True, sorted_values[1:] != sorted_values[:-1]])
        ends = np.r_[starts[1:], n]
        mean_ranks = (starts + ends + 1) / 2.0
        ranks_2d[order_2d[:, column], column] = np.repeat(mean_ranks, ends - starts)
    return ranks


def _standardize(matrix: np.ndarray) -> np.ndarray:
    centred = matrix - matrix.mean(axis=0)
    scale = centred.std(axis=0)
    return np.divide(centred, scale, out=np.zeros_like(centred), where=scale > 0)


def _clean(measure: np.ndarray, parameters: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    y = np.asarray(measure, dtype=float)
    x = np.asarray(parameters, dtype=float)
    if x.ndim == 1:
        x = x[:, None]
    if x.shape[0] != y.shape[0]:
        raise ValueError(f"{y.shape[0]} measure values but {x.shape[0]} parameter rows")
    keep = np.isfinite(y) & np.all(np.isfinite(x), axis=1)
    return y[keep], x[keep]


def spearman_rank_correlation(measure: Sequence[float] | np.ndarray,
                              parameters: Sequence[Sequence[float]] | np.ndarray) -> np.ndarray:
    """Spearman's rank correlation of the measure with each column of
    ``parameters`` (rows with a non-finite entry left out; 0 for a constant column)."""
    y, x = _clean(np.asarray(measure), np.asarray(parameters))
    if y.size < 3:
        return np.zeros(x.shape[1])
    ry = _standardize(_ranks(y)[:, None])[:, 0]
    rx = _standardize(_ranks(x))
    return np.asarray(rx.T @ ry / y.size)


def standardized_regression(measure: Sequence[float] | np.ndarray,
                            parameters: Sequence[Sequence[float]] | np.ndarray) -> tuple[np.ndarray, float]:
    """Standardised regression coefficients: the least-squares fit of the
    standardised measure on the standardised parameters (one coefficient per
    column, the change of the measure in its sigmas per sigma of the
    parameter), and the fit's R^2 (how much of the spread the linear model explains)."""
    y, x = _clean(np.asarray(measure), np.asarray(parameters))
    if y.size <= x.shape[1] + 1:
        return np.zeros(x.shape[1]), 0.0
    zy = _standardize(y[:, None])[:, 0]
    zx = _standardize(x)
    # The normal equations on the correlation matrix (a small k x k system); least squares
    # when parameters are collinear and the matrix is singular.
    try:
        coefficients = np.linalg.solve(zx.T @ zx, zx.T @ zy)
    except np.linalg.LinAlgError:
        coefficients, *_ = np.linalg.lstsq(zx, zy, rcond=None)
    residual = zy - zx @ coefficients
    total = float(zy @ zy)
    r_squared = 1.0 - float(residual @ residual) / total if total > 0 else 0.0
    return np.asarray(coefficients), r_squared


@dataclass(frozen=True)
class Sensitivity:
    """How one measure follows one varied parameter."""

    measure: str
    parameter: str
    rank_correlation: float
    regression_coefficient: float


def sensitivities(measure_name: str, measure: Sequence[float] | np.ndarray,
                  parameters: Mapping[str, Sequence[float] | np.ndarray]) -> list[Sensitivity]:
    """The rank correlation and standardised regression coefficient of the
    measure on every parameter, the strongest (largest |rank correlation|) first."""
    names = list(parameters)
    if not names:
        return []
    matrix = np.column_stack([np.asarray(parameters[name], dtype=float) for name in names])
    rho = spearman_rank_correlation(measure, matrix)
    src, _ = standardized_regression(measure, matrix)
    found = [Sensitivity(measure_name, name, float(r), float(s)) for name, r, s in zip(names, rho, src)]
    return sorted(found, key=lambda item: (-abs(item.rank_correlation), -abs(item.regression_coefficient)))
