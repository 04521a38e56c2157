"""The command line's words for cases: SPICE numbers, sweeps, corners and
distributions, and the list of cases they make together.

Numbers take an optional scale suffix, in any case: f p n u m k meg g t
(``meg`` is 1e6, ``m`` is 1e-3). Nothing may follow the suffix, so ``10pF``
is refused instead of silently meaning 10 femto as some simulators read it.

    -p r=1k                  one value
    -p r=1k,2.2k,4.7k        a list
    -p r=1k:10k:5            5 points from 1k to 10k, equally spaced (both ends included)
    -p r=1k:10k:lin:5        the same
    -p r=1k:1meg:log:7       7 points from 1k to 1meg, equally spaced in log (both ends > 0)
    --corner slow:vtn=0.75,kp=100u      a named case (repeat the option for more)
    --dist a=normal:0:5m     normal, mean 0, sigma 5m
    --dist c=uniform:2.7p:3.3p           uniform on [low, high)
    --dist r=loguniform:1k:1meg          log-uniform on [low, high)

The cases are every combination of the sweep points (``-p``), the corners and
the Monte Carlo draws (``--monte-carlo N``); each parameter may come from one
of them only. Without any, the netlist runs once with its own values.
"""

from __future__ import annotations

import math
import re
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import samplers
from .case_keys import is_library_key, is_reserved
from .cases import Cases

__all__ = [
    "CaseRequest",
    "ParameterError",
    "build_cases",
    "parse_corner",
    "parse_distribution",
    "parse_number",
    "parse_sweep",
    "too_many_cases",
]

# Powers of ten of the scale suffixes.
SUFFIXES = {"t": 12, "g": 9, "meg": 6, "k": 3, "m": -3, "u": -6, "n": -9, "p": -12, "f": -15}
SUFFIX_LIST = "f p n u m k meg g t"
# "meg" is tried before "m" by the alternation order.
_NUMBER = re.compile(r"([+-]?(?:\d+\.?\d*|\.\d+))(?:e([+-]?\d+))?(meg|[tgkmunpf])?", re.IGNORECASE)
# A parameter name, or lib:NAME (the section of the .lib line of the library file NAME).
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*|lib:[^\s=,:]+")


# The most cases one command builds: each one costs about CASE_BYTES plus
# PARAMETER_BYTES per parameter of host memory while the batch runs (its dict,
# its key and its place in the run's tables, measured with tracemalloc).
MAX_CASES = 10_000_000
CASE_BYTES = 500
PARAMETER_BYTES = 40


class ParameterError(ValueError):
    """A parameter option the command line cannot use; the text says what to change."""


def too_many_cases(count: int, parameter_count: int) -> str | None:
    """Why ``count`` cases of ``parameter_count`` parameters are too many for one
    run, or None when they fit. Asked before the cases (or a range's points) are
    made, so that a count past the limit never reaches an allocation."""
    if count <= MAX_CASES:
        return None
    gigabytes = count * (CASE_BYTES + PARAMETER_BYTES * parameter_count) / 1e9
    return (f"these options make {count:,} cases, more than the {MAX_CASES:,} one run can hold "
            f"(they would need about {gigabytes:,.0f} GB of memory); split them into several runs")


def parse_number(text: str, what: str = "value") -> float:
    """``"2.2k"`` -> 2200.0; a SPICE scale suffix in any case, nothing after it."""
    stripped = text.strip()
    match = _NUMBER.fullmatch(stripped)
    if match is None:
        raise ParameterError(f"{what}: '{text}' is not a number; write e.g. 1k, 2.2u, 1e-12 "
                             f"(suffixes: {SUFFIX_LIST})")
    # One decimal text, so that 2.7p is the double nearest 2.7e-12 (2.7 * 1e-12 is not).
    exponent = int(match.group(2) or 0) + (SUFFIXES[match.group(3).lower()] if match.group(3) else 0)
    value = float(f"{match.group(1)}e{exponent}")
    if not math.isfinite(value):
        raise ParameterError(f"{what}: '{text}' is too large for a double (at most about 1.8e308)")
    if (value != 0.0 and abs(value) < sys.float_info.min) or (value == 0.0 and float(match.group(1)) != 0.0):
        raise ParameterError(f"{what}: '{text}' is too small for a double (it would lose its digits or become 0; "
                             f"nonzero values start at about 2.2e-308)")
    return value


def _split_assignment(text: str, option: str) -> tuple[str, str]:
    name, sep, rest = text.partition("=")
    name = name.strip()
    if not sep or not _NAME.fullmatch(name):
        raise ParameterError(f"{option} '{text}': write NAME=VALUES, e.g. {option} r=1k,2k")
    if not rest.strip():
        raise ParameterError(f"{option} '{text}': no value after '='")
    return name, rest.strip()


def parse_sweep(text: str) -> tuple[str, list[Any]]:
    """One ``-p`` option: ``name=values`` -> (name, the points in order). A
    library section (``lib=tt,ss,ff``, ``lib:NAME=tt,ss``) takes names, not numbers."""
    name, rest = _split_assignment(text, "-p")
    what = f"-p {name}"
    if is_library_key(name):
        return name, _sections(rest, what)
    if ":" not in rest:
        return name, [parse_number(item, what) for item in rest.split(",")]
    fields = [item.strip() for item in rest.split(":")]
    if len(fields) == 3:
        spacing = "lin"
        start_text, stop_text, count_text = fields
    elif len(fields) == 4 and fields[2].lower() in ("lin", "log"):
        start_text, stop_text, spacing, count_text = fields
        spacing = spacing.lower()
    else:
        raise ParameterError(f"bad range '{text}': write START:STOP:N or START:STOP:log:N, "
                             f"e.g. {name}=1k:10k:5 or {name}=1k:1meg:log:7")
    start = parse_number(start_text, f"{what} start")
    stop = parse_number(stop_text, f"{what} stop")
    if not re.fullmatch(r"\d+", count_text) or int(count_text) < 2:
        raise ParameterError(f"bad range '{text}': the number of points N must be a whole number of "
                             f"at least 2, not '{count_text}'")
    count = int(count_text)
    too_many = too_many_cases(count, 1)
    if too_many is not None:
        raise ParameterError(f"-p {text}: {too_many}")
    if start == stop:
        raise ParameterError(f"bad range '{text}': start and stop are equal; give one value instead")
    if spacing == "log":
        if not (start > 0 and stop > 0):
            raise ParameterError(f"bad range '{text}': a log range needs start and stop above 0")
        points = np.geomspace(start, stop, count)
    else:
        if not math.isfinite(stop - start):
            raise ParameterError(f"bad range '{text}': its points overflow a double; give smaller start and stop")
        points = np.linspace(start, stop, count)
    # 15 significant digits drop the spacing arithmetic's last-bit noise (1n:3n:3 gives 2n, not
    # 1.9999999999999997n); the ends are exactly as written.
    values = [float(f"{v:.15g}") for v in points]
    values[0], values[-1] = start, stop
    return name, values


def _sections(text: str, what: str) -> list[str]:
    sections = [item.strip() for item in text.split(",")]
    for section in sections:
        if not section or any(c.isspace() or c in "=:" for c in section):
            raise ParameterError(f"{what}: '{section}' is not a section name; write e.g. lib=tt,ss,ff")
    return sections


def parse_corner(text: str) -> tuple[str, dict[str, Any]]:
    """One ``--corner``: ``name:a=1,b=2`` -> (name, values)."""
    corner, sep, rest = text.partition(":")
    corner = corner.strip()
    if not sep or not corner or not rest.strip():
        raise ParameterError(f"--corner '{text}': write NAME:PARAM=VALUE,..., e.g. --corner slow:vtn=0.75,kp=100u")
    values: dict[str, Any] = {}
    for item in rest.split(","):
        name, value_text = _split_assignment(item, f"--corner {corner}:")
        if name in values:
            raise ParameterError(f"--corner {corner}: parameter {name} given twice")
        if is_library_key(name):
            values[name] = _sections(value_text, f"--corner {corner}: {name}")[0]
        else:
            values[name] = parse_number(value_text, f"--corner {corner}: {name}")
    return corner, values


_DISTRIBUTIONS = {
    "normal": ("mean", "sigma"),
    "uniform": ("low", "high"),
    "loguniform": ("low", "high"),
    "log_uniform": ("low", "high"),
}


def parse_distribution(text: str) -> tuple[str, samplers.Distribution]:
    """One ``--dist``: ``a=normal:MEAN:SIGMA`` | ``uniform:LOW:HIGH`` | ``loguniform:LOW:HIGH``."""
    name, rest = _split_assignment(text, "--dist")
    kind, *arguments = [item.strip() for item in rest.split(":")]
    kind = kind.lower()
    usage = (f"--dist '{text}': write {name}=normal:MEAN:SIGMA, {name}=uniform:LOW:HIGH or "
             f"{name}=loguniform:LOW:HIGH")
    if kind not in _DISTRIBUTIONS or len(arguments) != 2:
        raise ParameterError(usage)
    first, second = (parse_number(arg, f"--dist {name} {label}")
                     for arg, label in zip(arguments, _DISTRIBUTIONS[kind]))
    try:
        if kind == "normal":
            return name, samplers.normal(first, second)
        if kind == "uniform":
            return name, samplers.uniform(first, second)
        return name, samplers.log_uniform(first, second)
    except ValueError as error:
        raise ParameterError(f"--dist {name}: {error}") from None


@dataclass
class CaseRequest:
    """What the command line asked for, before it becomes cases."""

    sweeps: list[tuple[str, list[float]]] = field(default_factory=list)
    corners: list[tuple[str, dict[str, float]]] = field(default_factory=list)
    distributions: list[tuple[str, samplers.Distribution]] = field(default_factory=list)
    monte_carlo: int | None = None
    seed: int | None = None

    def case_count(self) -> int:
        """How many cases the sweeps, corners and Monte Carlo draws make (before making them)."""
        count = math.prod(len(values) for _, values in self.sweeps)
        count *= max(1, len(self.corners))
        return count * (self.monte_carlo or 1)

    def parameter_names(self) -> list[str]:
        names = [name for name, _ in self.sweeps]
        for _, values in self.corners:
            names += [name for name in values if name not in names]
        names += [name for name, _ in self.distributions]
        return names


def _check_sources(request: CaseRequest) -> None:
    source_of: dict[str, str] = {}

    def claim(name: str, source: str) -> None:
        if name in source_of and source_of[name] != source:
            raise ParameterError(f"parameter {name} is given by {source_of[name]} and by {source}; "
                                 f"give it once")
        if name in source_of and source in ("-p", "--dist"):
            raise ParameterError(f"parameter {name} is given twice by {source}; give it once")
        source_of[name] = source

    for name, _ in request.sweeps:
        claim(name, "-p")
    corner_names: set[str] = set()
    for corner, values in request.corners:
        if corner in corner_names:
            raise ParameterError(f"--corner {corner} is given twice")
        corner_names.add(corner)
        for name in values:
            claim(name, "--corner")
    for name, _ in request.distributions:
        claim(name, "--dist")
    if request.distributions and request.monte_carlo is None:
        raise ParameterError("--dist needs --monte-carlo N (the number of random cases)")
    if request.monte_carlo is not None:
        if request.monte_carlo < 1:
            raise ParameterError(f"--monte-carlo needs a positive number of cases, not {request.monte_carlo}")
        if not request.distributions:
            raise ParameterError("--monte-carlo needs at least one --dist NAME=KIND:A:B")
    if request.seed is not None and request.monte_carlo is None:
        raise ParameterError("--seed is for --monte-carlo; give --monte-carlo N and --dist as well")
    if request.seed is not None and request.seed < 0:
        raise ParameterError(f"--seed must be a non-negative whole number, not {request.seed}")


def check_declared(request: CaseRequest, declared: Sequence[str]) -> None:
    """Every named parameter is one the netlist declares."""
    known = set(declared)
    listing = ", ".join(declared) if declared else "(none)"
    for name in request.parameter_names():
        if name not in known and not is_reserved(name):
            lowered = name.lower()
            hint = f" (did you mean '{lowered}'?)" if lowered != name and lowered in known else ""
            raise ParameterError(f"unknown parameter '{name}'{hint}; the netlist declares: {listing}")


def build_cases(request: CaseRequest) -> Cases:
    """Every combination of sweep points, corners and Monte Carlo draws, the
    first sweep varying slowest and the Monte Carlo draw fastest."""
    _check_sources(request)
    too_many = too_many_cases(request.case_count(), len(request.parameter_names()))
    if too_many is not None:
        raise ParameterError(too_many)
    parts: list[Cases] = []
    meta: dict[str, Any] = {"generator": "command_line"}
    if request.sweeps:
        parts.append(samplers.grid(dict(request.sweeps)))
        meta["grid"] = dict(request.sweeps)
    if request.corners:
        parts.append(samplers.corners(dict(request.corners)))
        meta["corners"] = dict(request.corners)
    if request.monte_carlo is not None:
        draws = samplers.monte_carlo(request.monte_carlo, dict(request.distributions), seed=request.seed)
        parts.append(draws)
        meta["monte_carlo"] = draws.meta
    if not parts:
        return Cases([{}], meta={"generator": "netlist_defaults"})
    if len(parts) == 1:
        return parts[0]
    combined: list[dict[str, float]] = [{}]
    for part in parts:
        combined = [{**left, **right} for left in combined for right in part]
    corner_names = _corner_names(parts) if request.corners else None
    return Cases(combined, meta=meta, corners=corner_names)


def _corner_names(parts: Sequence[Cases]) -> list[str]:
    names = [""]
    for part in parts:
        labels = part.corners if part.corners is not None else [""] * len(part)
        names = [left + ("," if left and right else "") + right for left in names for right in labels]
    return names


def describe_case(parameters: Mapping[str, Any], limit: int = 4) -> str:
    """``r=1k, c=1n, lib=ss`` for a summary line (at most ``limit`` values; the
    seed, which every ngspice case has, is left out)."""
    shown = [(name, value) for name, value in parameters.items() if name != "seed"]
    items = [f"{name}={value if isinstance(value, str) else format_number(value)}" for name, value in shown[:limit]]
    if len(shown) > limit:
        items.append("...")
    return ", ".join(items)


def format_number(value: float) -> str:
    """A short engineering form: 2200.0 -> 2.2k, 1e-12 -> 1p."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    exponent = math.floor(math.log10(abs(value)) / 3) * 3
    exponent = max(-15, min(12, exponent))
    suffix = {12: "t", 9: "g", 6: "meg", 3: "k", 0: "", -3: "m", -6: "u", -9: "n", -12: "p", -15: "f"}[exponent]
    return f"{value / 10 ** exponent:.4g}{suffix}"
