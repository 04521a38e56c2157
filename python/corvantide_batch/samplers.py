"""Case generators: a full grid, named corners, seeded Monte Carlo and Latin
hypercube sampling over normal, uniform and log-uniform distributions.

Random numbers come from ``numpy.random.default_rng(seed)``; the seed and the
distributions go into ``Cases.meta`` so that the same call gives the same
cases again. ``seed=None`` draws a fresh seed from the operating system and
records it, so even an unseeded batch can be reproduced from its store.

Latin hypercube: numpy's random permutations put exactly one sample in each
of the ``n`` equal-probability strata of every dimension (uniform in the
stratum); the samples are then mapped through the distribution's inverse
distribution function (``statistics.NormalDist.inv_cdf`` for the normal one,
which numpy lacks). scipy is not a dependency of the package.
"""

from __future__ import annotations

import itertools
import math
import secrets
import statistics
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

from .case_keys import is_library_key
from .cases import Cases

__all__ = [
    "Distribution",
    "corners",
    "grid",
    "latin_hypercube",
    "log_uniform",
    "monte_carlo",
    "normal",
    "reproduce",
    "uniform",
]


class Distribution(Protocol):
    """What a sampler needs from a distribution."""

    def sample(self, rng: np.random.Generator, n: int) -> np.ndarray: ...
    def from_unit(self, u: np.ndarray) -> np.ndarray: ...
    def describe(self) -> dict[str, Any]: ...


@dataclass(frozen=True)
class normal:
    """Normal (Gaussian) distribution with ``mean`` and standard deviation ``sigma``."""

    mean: float
    sigma: float

    def __post_init__(self) -> None:
        _finite(self.mean, "mean")
        _finite(self.sigma, "sigma")
        if self.sigma <= 0:
            raise ValueError(f"normal: sigma must be positive, not {self.sigma}")
        if not math.isfinite(abs(self.mean) + 40 * self.sigma):
            raise ValueError(f"normal: mean {self.mean} and sigma {self.sigma} give draws that overflow a double")

    def sample(self, rng: np.random.Generator, n: int) -> np.ndarray:
        return rng.normal(self.mean, self.sigma, n)

    def from_unit(self, u: np.ndarray) -> np.ndarray:
        inverse = statistics.NormalDist(self.mean, self.sigma).inv_cdf
        # inv_cdf is defined on the open interval only; a draw of exactly 0.0 is kept just inside.
        inside = np.clip(u, np.finfo(float).tiny, np.nextafter(1.0, 0.0))
        return np.array([inverse(p) for p in inside.tolist()])

    def describe(self) -> dict[str, Any]:
        return {"distribution": "normal", "mean": self.mean, "sigma": self.sigma}


@dataclass(frozen=True)
class uniform:
    """Uniform distribution on ``[low, high)``."""

    low: float
    high: float

    def __post_init__(self) -> None:
        _finite(self.low, "low")
        _finite(self.high, "high")
        if not self.low < self.high:
            raise ValueError(f"uniform: low must be below high, not {self.low} >= {self.high}")
        if not math.isfinite(self.high - self.low):
            raise ValueError(f"uniform: the width from {self.low} to {self.high} overflows a double")

    def sample(self, rng: np.random.Generator, n: int) -> np.ndarray:
        return rng.uniform(self.low, self.high, n)

    def from_unit(self, u: np.ndarray) -> np.ndarray:
        return self.low + (self.high - self.low) * u

    def describe(self) -> dict[str, Any]:
        return {"distribution": "uniform", "low": self.low, "high": self.high}


@dataclass(frozen=True)
class log_uniform:
    """Log-uniform distribution on ``[low, high)``: uniform in ``log(value)``;
    both bounds positive (a resistor from 100 to 100k, each decade as likely)."""

    low: float
    high: float

    def __post_init__(self) -> None:
        _finite(self.low, "low")
        _finite(self.high, "high")
        if not 0 < self.low < self.high:
            raise ValueError(f"log_uniform: needs 0 < low < high, not low={self.low}, high={self.high}")

    def sample(self, rng: np.random.Generator, n: int) -> np.ndarray:
        return np.exp(rng.uniform(math.log(self.low), math.log(self.high), n))

    def from_unit(self, u: np.ndarray) -> np.ndarray:
        return np.exp(math.log(self.low) + (math.log(self.high) - math.log(self.low)) * u)

    def describe(self) -> dict[str, Any]:
        return {"distribution": "log_uniform", "low": self.low, "high": self.high}


def grid(values: Mapping[str, Iterable[float]] | None = None, /, **named: Iterable[float]) -> Cases:
    """Every combination of the given values (the cartesian product).

    Parameters vary in the order given, the last one fastest; values keep the
    order given (they are not sorted). ``grid(r=[1e3, 2e3], c=[1e-9])`` or
    ``grid({"r": [...], "c": [...]})``. A library key's values are section names
    (``grid({"lib": ["tt", "ss"]})``).
    """
    axes: dict[str, list[Any]] = {}
    for source in (values or {}, named):
        for name, axis in source.items():
            if name in axes:
                raise ValueError(f"grid: parameter {name} given twice")
            points = [axis] if isinstance(axis, (int, float, np.number, str)) else list(axis)
            axes[name] = [str(value) if is_library_key(name) else float(value) for value in points]
            if not axes[name]:
                raise ValueError(f"grid: parameter {name} has no values")
    names = list(axes)
    cases = [dict(zip(names, point)) for point in itertools.product(*axes.values())]
    return Cases(cases, meta={"generator": "grid", "axes": axes})


def corners(named: Mapping[str, Mapping[str, float]], /) -> Cases:
    """One case per named corner, in the order given: ``{"slow": {"r": 1.1e3}, ...}``.

    The names are kept in ``Cases.corners`` and in the store's ``corner`` column.
    """
    if not named:
        raise ValueError("corners: no corners given")
    cases = [dict(values) for values in named.values()]
    return Cases(cases, meta={"generator": "corners", "corners": {k: dict(v) for k, v in named.items()}},
                 corners=[str(name) for name in named])


def monte_carlo(
    n: int,
    distributions: Mapping[str, Distribution],
    *,
    seed: int | None = None,
    base: Mapping[str, float] | None = None,
) -> Cases:
    """``n`` independent random cases; each parameter drawn from its distribution.

    ``base`` gives fixed values for other parameters in every case. The
    parameters are drawn one after the other in the order given, each ``n``
    values at once, from one ``numpy.random.default_rng(seed)``.
    """
    seed = _seed(seed)
    _check_n(n)
    rng = np.random.default_rng(seed)
    columns = {name: dist.sample(rng, n) for name, dist in distributions.items()}
    return _assemble("monte_carlo", n, seed, distributions, columns, base)


def latin_hypercube(
    n: int,
    distributions: Mapping[str, Distribution],
    *,
    seed: int | None = None,
    base: Mapping[str, float] | None = None,
) -> Cases:
    """``n`` cases from a Latin hypercube: in every dimension, exactly one
    case falls into each of ``n`` strata of equal probability."""
    seed = _seed(seed)
    _check_n(n)
    rng = np.random.default_rng(seed)
    columns: dict[str, np.ndarray] = {}
    for name, dist in distributions.items():
        unit = (rng.permutation(n) + rng.uniform(0.0, 1.0, n)) / n
        columns[name] = dist.from_unit(unit)
    return _assemble("latin_hypercube", n, seed, distributions, columns, base)


_DISTRIBUTIONS: dict[str, Any] = {"normal": normal, "uniform": uniform, "log_uniform": log_uniform}


def reproduce(meta: Mapping[str, Any]) -> Cases:
    """The cases that a generator's ``Cases.meta`` describes, made again: from a
    store, ``reproduce(store.batches()[-1]["meta"])`` gives the batch's cases."""
    generator = meta.get("generator")
    if generator == "grid":
        return grid(meta["axes"])
    if generator == "corners":
        return corners(meta["corners"])
    if generator in ("monte_carlo", "latin_hypercube"):
        distributions = {}
        for name, described in meta["distributions"].items():
            fields = dict(described)
            kind = fields.pop("distribution")
            if kind not in _DISTRIBUTIONS:
                raise ValueError(f"unknown distribution {kind!r} for parameter {name}")
            distributions[name] = _DISTRIBUTIONS[kind](**fields)
        sampler = monte_carlo if generator == "monte_carlo" else latin_hypercube
        return sampler(int(meta["n"]), distributions, seed=int(meta["seed"]), base=meta.get("base") or {})
    raise ValueError(f"cases made by {generator!r} cannot be made again from their meta")


def _assemble(
    generator: str,
    n: int,
    seed: int,
    distributions: Mapping[str, Distribution],
    columns: Mapping[str, np.ndarray],
    base: Mapping[str, float] | None,
) -> Cases:
    fixed = {name: float(value) for name, value in (base or {}).items()}
    overlap = sorted(set(fixed) & set(columns))
    if overlap:
        raise ValueError(f"{generator}: parameter {overlap[0]} is both in base and drawn")
    names = list(columns)
    rows = np.column_stack([columns[name] for name in names]).tolist() if names else [[] for _ in range(n)]
    cases = [{**fixed, **dict(zip(names, row))} for row in rows]
    meta = {
        "generator": generator,
        "n": n,
        "seed": seed,
        "distributions": {name: dist.describe() for name, dist in distributions.items()},
        "base": fixed,
    }
    return Cases(cases, meta=meta)


def _seed(seed: int | None) -> int:
    if seed is None:
        return secrets.randbits(63)
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, not {seed!r}")
    return int(seed)


def _check_n(n: int) -> None:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
        raise ValueError(f"n must be a positive integer, not {n!r}")


def _finite(value: float, what: str) -> None:
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite, not {value}")
