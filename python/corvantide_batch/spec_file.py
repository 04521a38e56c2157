"""The characterisation file (TOML): a netlist, its conditions, its
measures and their limits. Every key, with its type, default and an
example: docs/characterization_file.md.

    title = "Two-stage Miller op-amp"
    netlist = "two_stage_miller.cir"        # relative to this file

    [run]                                   # all optional
    workers = 2
    store = "opamp.sqlite"                  # relative to this file; default <spec stem>.sqlite beside it
    timeout_seconds = 60
    waveform = "v(out)"                     # the vector overlaid for the worst cases

    [conditions]
    fixed = { rl = "1meg" }                 # the same in every case
    sweep = { vdd = [2.25, 2.5, 2.75] }     # every combination of the lists
    units = { vdd = "V" }                   # units on the page's axes (temp is in degC)
    [conditions.corners.ss]                 # one table per corner, in file order
    vtn = 0.75
    kpn = "100u"
    [conditions.monte_carlo]
    count = 200
    seed = 13
    vary = { dvth1 = "normal:0:5m", cl = "uniform:8p:12p" }   # also loguniform:LOW:HIGH
    at = [{ corner = "tt", vdd = 2.5 }]     # optional: draws only at these conditions, beside
                                            # the corners that then run once each
    set = { kpn = "105u" }                  # optional, with at: the draws' values instead

    [measures.gain]                         # a scalar of the case: a .meas, a one-point vector
    scalar = "gain_db"
    unit = "dB"
    min = 78
    typ = 80
    [measures.ugbw]                         # a figure from the case's vectors
    figure = "ugbw"                         # ugbw, phase_margin, dc_gain_db, settling_time
    vector = "v(out)"
    unit = "Hz"
    min = "5meg"
    [measures.ratio]                        # an expression of parameters, scalars and earlier measures
    expression = "ugbw / (gm1 / (2 * pi * cc))"

    [yield]
    target = 0.99                           # a Monte Carlo condition passes when its yield's
                                            # one-sided lower bound reaches it
    confidence = 0.95

Numbers may be written as TOML numbers or as strings with SPICE scale
suffixes ("5meg", "2.2u"). The conditions are every combination of the
corners and the sweep points. Without ``at`` each condition runs the same
Monte Carlo draws (common random numbers, so that conditions compare draw by
draw); with ``at`` every condition runs once (a corner condition, judged by
its value) and each selected one gets a Monte Carlo copy
("CONDITION Monte Carlo", judged by its yield). A
condition's values go into the case dictionaries as they are, so the reserved
case keys of a batch (``temp``, ``lib``, ``seed``) work in corners and
sweeps. A Monte Carlo table with ``count`` but no ``vary`` gives each draw a
``seed`` (``seed``, ``seed + 1``, ...) for netlists whose own statistical
models draw the values.

Every mistake raises ``SpecError`` whose text names the file, the line (where
it can be found) and the key.
"""

from __future__ import annotations

import ast
import difflib
import itertools
import math
import os
import pathlib
import re
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import cli_parameters, optimize_file, samplers

__all__ = ["FIGURES", "FUNCTIONS", "Condition", "Measure", "Spec", "SpecError", "known_keys", "load_spec"]

FIGURES = ("ugbw", "phase_margin", "dc_gain_db", "settling_time")
# The functions an expression may call, and the constants it may name.
FUNCTIONS = ("abs", "sqrt", "exp", "ln", "log10", "db", "sin", "cos", "tan", "min", "max")
CONSTANTS = {"pi": math.pi, "e": math.e}
STRING_KEYS = re.compile(r"lib(:.+)?")

_TOP = {"title", "netlist", "run", "conditions", "measures", "yield", *optimize_file.TABLES}
_RUN = {"workers", "store", "timeout_seconds", "waveform", "simulator"}
_CONDITIONS = {"fixed", "sweep", "corners", "monte_carlo", "units"}
_MONTE_CARLO = {"count", "seed", "vary", "at", "set"}
_MEASURE = {"scalar", "figure", "expression", "vector", "unit", "min", "typ", "max", "target", "band",
            "description"}
_YIELD = {"target", "confidence"}


def known_keys() -> dict[str, set[str]]:
    """The keys each table of the file accepts, by table ("" the top level,
    "measures.NAME" every measure)."""
    return {"": set(_TOP), "run": set(_RUN), "conditions": set(_CONDITIONS),
            "conditions.monte_carlo": set(_MONTE_CARLO), "measures.NAME": set(_MEASURE), "yield": set(_YIELD)}


class SpecError(ValueError):
    """A mistake in a characterisation file: ``FILE:LINE: key: what is wrong``."""


@dataclass(frozen=True)
class Measure:
    """One measure: where its value comes from, its unit and its limits.

    ``source`` is "scalar", "figure" or "expression"; ``name`` is the scalar's
    name, the figure's name or the expression's text. ``lower`` and ``upper``
    are the min and max limits (None where absent), ``typ`` the typical value.
    ``target`` and ``band`` belong to settling_time (the final value, default
    the last sample; the relative error band, default 0.01).
    """

    key: str
    source: str
    name: str
    unit: str = ""
    vector: str = ""
    lower: float | None = None
    typ: float | None = None
    upper: float | None = None
    target: float | None = None
    band: float = 0.01
    description: str = ""

    @property
    def has_limits(self) -> bool:
        return self.lower is not None or self.upper is not None

    def passes(self, value: float) -> bool:
        """Whether one value lies within the limits (a sizing candidate's case)."""
        return (math.isfinite(value) and (self.lower is None or value >= self.lower)
                and (self.upper is None or value <= self.upper))


@dataclass(frozen=True)
class Condition:
    """One condition: a corner (or none) and one sweep point; its values go into every case.

    ``monte_carlo``: the condition runs every Monte Carlo draw when the file
    has any (judged by its yield, see ``Spec.runs_draws``); otherwise it runs
    once (judged pass or fail by its one value).
    """

    name: str
    corner: str
    values: dict[str, float | str]
    monte_carlo: bool = True


@dataclass(frozen=True)
class Spec:
    """A loaded characterisation file. Paths are absolute."""

    path: pathlib.Path
    title: str
    netlist: pathlib.Path
    conditions: list[Condition]
    measures: list[Measure]
    monte_carlo_count: int = 0
    seed: int | None = None
    vary: dict[str, samplers.Distribution] = field(default_factory=dict)
    fixed: dict[str, float | str] = field(default_factory=dict)
    workers: int = 1
    store: pathlib.Path | None = None
    timeout_seconds: int = 60
    waveform: str = ""
    simulator: str = "ngspice"
    target_yield: float | None = None
    confidence: float = 0.95
    sweep: dict[str, list[float | str]] = field(default_factory=dict)
    units: dict[str, str] = field(default_factory=dict)
    # The sizing tables ([design], [objective], [optimize]; see optimize_file), None without [design].
    sizing: optimize_file.Sizing | None = None

    def runs_draws(self, condition: Condition) -> bool:
        """Whether the condition runs the Monte Carlo draws (else it runs once)."""
        return bool(self.monte_carlo_count) and condition.monte_carlo

    def error(self, keys: Sequence[str], message: str) -> SpecError:
        """A SpecError for ``keys`` (the path of a key in the file), with its line when found."""
        return _error(self.path, _read_text(self.path), keys, message)


def _read_text(path: pathlib.Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return ""


_HEADER = re.compile(r"^\s*\[\[?\s*([^\]]+?)\s*\]\]?\s*(#.*)?$")
_ASSIGNMENT = re.compile(r"^\s*(\"[^\"]*\"|'[^']*'|[A-Za-z0-9_.:\-]+)\s*=")


def _split_dotted(text: str) -> list[str]:
    return [part.strip().strip("\"'") for part in re.findall(r"\"[^\"]*\"|'[^']*'|[^.]+", text)]


def locate(text: str, keys: Sequence[str]) -> int | None:
    """The 1-based line that defines the key path ``keys`` in TOML ``text``:
    a ``[table]`` header, a ``key =`` line under its table (dotted keys too),
    or the nearest enclosing key found (an inline table's line)."""
    best: tuple[int, int] | None = None  # (keys matched, line)
    table: list[str] = []
    for number, line in enumerate(text.splitlines(), start=1):
        header = _HEADER.match(line)
        if header and "=" not in line:
            table = _split_dotted(header.group(1))
            matched = _prefix_length(table, keys)
            if matched == len(table) and (best is None or matched > best[0]):
                best = (matched, number)
            continue
        assignment = _ASSIGNMENT.match(line)
        if assignment and _prefix_length(table, keys) == len(table):
            full = table + _split_dotted(assignment.group(1))
            matched = _prefix_length(full, keys)
            if matched == len(full) and (best is None or matched > best[0]):
                best = (matched, number)
    return best[1] if best is not None else None


def _prefix_length(path: Sequence[str], keys: Sequence[str]) -> int:
    count = 0
    for have, want in zip(path, keys):
        if have != want:
            return count if count == len(path) else -1
        count += 1
    return count if count == len(path) else -1


def _error(path: pathlib.Path, text: str, keys: Sequence[str], message: str) -> SpecError:
    line = locate(text, keys) if keys else None
    where = f"{path}:{line}" if line is not None else str(path)
    key = ".".join(keys)
    return SpecError(f"{where}: {key}: {message}" if key else f"{where}: {message}")


class _Reader:
    """Reads one file's parsed tables, raising SpecError with the key's line."""

    def __init__(self, path: pathlib.Path, text: str) -> None:
        self.path = path
        self.text = text

    def fail(self, keys: Sequence[str], message: str) -> SpecError:
        return _error(self.path, self.text, keys, message)

    def table(self, value: Any, keys: Sequence[str], allowed: set[str] | None = None) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(keys, f"must be a table, not {_kind(value)}")
        if allowed is not None:
            for name in value:
                if name not in allowed:
                    raise self.fail([*keys, name], unknown_key_message(name, allowed))
        return value

    def number(self, value: Any, keys: Sequence[str]) -> float:
        if isinstance(value, bool):
            raise self.fail(keys, f"must be a number, not {value!r}")
        if isinstance(value, (int, float)):
            if not math.isfinite(value):
                raise self.fail(keys, f"must be finite, not {value}")
            return float(value)
        if isinstance(value, str):
            try:
                return cli_parameters.parse_number(value, "value")
            except cli_parameters.ParameterError as error:
                raise self.fail(keys, str(error).removeprefix("value: ")) from None
        raise self.fail(keys, f"must be a number, not {_kind(value)}")

    def case_value(self, value: Any, keys: Sequence[str]) -> float | str:
        """A case value: a number, or for the lib keys a section name."""
        if STRING_KEYS.fullmatch(keys[-1]):
            if not isinstance(value, str) or not value:
                raise self.fail(keys, f"must be the name of a .lib section, not {value!r}")
            return value
        return self.number(value, keys)

    def string(self, value: Any, keys: Sequence[str]) -> str:
        if not isinstance(value, str):
            raise self.fail(keys, f"must be a string, not {_kind(value)}")
        return value

    def integer(self, value: Any, keys: Sequence[str], minimum: int) -> int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise self.fail(keys, f"must be an integer, not {value!r}")
        if value < minimum:
            raise self.fail(keys, f"must be at least {minimum}, not {value}")
        return value


def unknown_key_message(name: str, allowed: set[str]) -> str:
    """"unknown key; did you mean 'min'? known here: ..." (the nearest known key by spelling)."""
    nearest = difflib.get_close_matches(name, sorted(allowed), n=1, cutoff=0.0)
    hint = f"did you mean {nearest[0]!r}? " if nearest else ""
    return f"unknown key; {hint}known here: {', '.join(sorted(allowed))}"


def _kind(value: Any) -> str:
    return {dict: "a table", list: "an array", str: "a string", bool: "a boolean"}.get(type(value), repr(value))


def load_spec(path: str | os.PathLike[str]) -> Spec:
    """Reads and checks a characterisation file; SpecError for any mistake, before anything runs."""
    spec_path = pathlib.Path(path).absolute()
    try:
        raw = spec_path.read_bytes()
    except OSError as error:
        raise SpecError(f"{spec_path}: cannot read the characterisation file: {error.strerror or error}") from None
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except UnicodeDecodeError as error:
        raise SpecError(f"{spec_path}: not UTF-8 text: {error}") from None
    except tomllib.TOMLDecodeError as error:
        message = str(error)
        found = re.search(r"\(at line (\d+), column (\d+)\)", message)
        if found:
            message = message[:found.start()].strip()
            raise SpecError(f"{spec_path}:{found.group(1)}: not valid TOML: {message} "
                            f"(column {found.group(2)})") from None
        raise SpecError(f"{spec_path}: not valid TOML: {message}") from None
    reader = _Reader(spec_path, text)
    reader.table(data, [], _TOP)
    folder = spec_path.parent

    if "netlist" not in data:
        raise reader.fail([], "no netlist: add netlist = \"FILE\" (relative to the characterisation file)")
    netlist = folder / reader.string(data["netlist"], ["netlist"])
    if not netlist.is_file():
        raise reader.fail(["netlist"], f"netlist not found: {netlist}" if not netlist.exists()
                          else f"not a file: {netlist}")
    title = reader.string(data.get("title", netlist.stem), ["title"])

    run = reader.table(data.get("run", {}), ["run"], _RUN)
    workers = reader.integer(run.get("workers", 1), ["run", "workers"], 1)
    timeout = reader.integer(run.get("timeout_seconds", 60), ["run", "timeout_seconds"], 1)
    store = folder / reader.string(run["store"], ["run", "store"]) if "store" in run else None
    waveform = reader.string(run.get("waveform", ""), ["run", "waveform"])
    simulator = reader.string(run.get("simulator", "spectre" if netlist.suffix.lower() == ".scs" else "ngspice"),
                              ["run", "simulator"])
    if simulator not in ("ngspice", "spectre"):
        raise reader.fail(["run", "simulator"], f"unsupported simulator {simulator!r}; use ngspice or spectre")

    conditions_table = reader.table(data.get("conditions", {}), ["conditions"], _CONDITIONS)
    fixed = {name: reader.case_value(value, ["conditions", "fixed", name])
             for name, value in reader.table(conditions_table.get("fixed", {}), ["conditions", "fixed"]).items()}
    conditions, count, seed, vary, sweep = _conditions(reader, conditions_table, fixed)
    units = _units(reader, conditions_table.get("units", {}))

    measures_table = reader.table(data.get("measures", {}), ["measures"])
    if not measures_table:
        raise reader.fail(["measures"], "no measures: add a [measures.NAME] table with scalar, figure or expression")
    measures: list[Measure] = []
    for key, value in measures_table.items():
        measures.append(_measure(reader, key, value, [m.key for m in measures]))

    yield_table = reader.table(data.get("yield", {}), ["yield"], _YIELD)
    target = None
    if "target" in yield_table:
        target = reader.number(yield_table["target"], ["yield", "target"])
        if not 0 < target < 1:
            raise reader.fail(["yield", "target"], f"must lie strictly between 0 and 1, not {target:g}")
    confidence = reader.number(yield_table.get("confidence", 0.95), ["yield", "confidence"])
    if not 0 < confidence < 1:
        raise reader.fail(["yield", "confidence"], f"must lie strictly between 0 and 1, not {confidence:g}")

    claimed = {**{name: "monte_carlo" for name in vary},
               **{name: "fixed, sweep or corners" for c in conditions for name in c.values}}
    sizing = optimize_file.read(reader, data, measures, conditions, claimed)

    return Spec(path=spec_path, title=title, netlist=netlist.absolute(), conditions=conditions,
                measures=measures, monte_carlo_count=count, seed=seed, vary=vary, fixed=fixed,
                workers=workers, store=store, timeout_seconds=timeout, waveform=waveform, simulator=simulator,
                target_yield=target, confidence=confidence, sweep=sweep, units=units, sizing=sizing)


def _conditions(reader: _Reader, table: dict[str, Any], fixed: Mapping[str, float | str]
                ) -> tuple[list[Condition], int, int | None, dict[str, samplers.Distribution],
                           dict[str, list[float | str]]]:
    corners: list[tuple[str, dict[str, float | str]]] = []
    for name, values in reader.table(table.get("corners", {}), ["conditions", "corners"]).items():
        keys = ["conditions", "corners", name]
        corner = {key: reader.case_value(value, [*keys, key]) for key, value in reader.table(values, keys).items()}
        corners.append((name, corner))
    sweep: dict[str, list[float | str]] = {}
    for name, values in reader.table(table.get("sweep", {}), ["conditions", "sweep"]).items():
        keys = ["conditions", "sweep", name]
        points = values if isinstance(values, list) else [values]
        if not points:
            raise reader.fail(keys, "has no values")
        sweep[name] = [reader.case_value(value, keys) for value in points]

    owners: dict[str, str] = {name: "fixed" for name in fixed}
    for name in sweep:
        _claim(reader, owners, name, "sweep", ["conditions", "sweep", name])
    corner_names = sorted({key for _, values in corners for key in values})
    for name in corner_names:
        first = next(corner for corner, values in corners if name in values)
        _claim(reader, owners, name, "corners", ["conditions", "corners", first, name])

    monte = reader.table(table.get("monte_carlo", {}), ["conditions", "monte_carlo"], _MONTE_CARLO)
    count = 0
    seed: int | None = None
    vary: dict[str, samplers.Distribution] = {}
    if monte:
        if "count" not in monte:
            raise reader.fail(["conditions", "monte_carlo"], "no count: add count = N")
        count = reader.integer(monte["count"], ["conditions", "monte_carlo", "count"], 1)
        seed = reader.integer(monte.get("seed", 1), ["conditions", "monte_carlo", "seed"], 0)
        for name, text in reader.table(monte.get("vary", {}), ["conditions", "monte_carlo", "vary"]).items():
            keys = ["conditions", "monte_carlo", "vary", name]
            _claim(reader, owners, name, "monte_carlo", keys)
            try:
                _, distribution = cli_parameters.parse_distribution(f"{name}={reader.string(text, keys)}")
            except (cli_parameters.ParameterError, ValueError) as error:
                raise reader.fail(keys, str(error)) from None
            vary[name] = distribution
        if not vary and "seed" in owners:
            raise reader.fail(["conditions", "monte_carlo"], "without vary each draw sets seed, which the "
                              f"conditions' {owners['seed']} already sets")

    # Counted before any case is made: a count past the limit never reaches an allocation.
    parameter_count = len(owners) + (0 if vary or not count else 1)
    condition_count = max(1, len(corners)) * math.prod(len(points) for points in sweep.values())
    too_many = cli_parameters.too_many_cases(condition_count, parameter_count)
    if too_many is not None:
        raise reader.fail(["conditions", "sweep"] if sweep else ["conditions", "corners"],
                          too_many.replace("these options make", "the conditions make"))
    named = corners or [("", {})]
    conditions: list[Condition] = []
    for corner, corner_values in named:
        for point in itertools.product(*sweep.values()):
            values: dict[str, float | str] = {**fixed, **corner_values, **dict(zip(sweep, point))}
            label = " ".join([corner] * bool(corner) + [f"{key}={_short(value)}" for key, value in zip(sweep, point)])
            conditions.append(Condition(label or "nominal", corner, values, monte_carlo=bool(count)))
    if count and "at" in monte:
        conditions = _monte_carlo_at(reader, monte, conditions, sweep, vary)
    elif "set" in monte:
        raise reader.fail(["conditions", "monte_carlo", "set"], "set needs at: the conditions whose draws it changes")
    # The draws are counted once the conditions that run them are known, still before any case is made.
    drawing = sum(condition.monte_carlo for condition in conditions) if count else 0
    too_many = cli_parameters.too_many_cases(len(conditions) - drawing + drawing * count, parameter_count)
    if too_many is not None:
        once = len(conditions) - drawing
        made_by = (f"{once:,} corner condition{'' if once == 1 else 's'} and " if once else "") + \
            f"{drawing:,} condition{'' if drawing == 1 else 's'} x {count:,} draws make"
        raise reader.fail(["conditions", "monte_carlo", "count"], too_many.replace("these options make", made_by))
    return conditions, count, seed, vary, sweep


def _monte_carlo_at(reader: _Reader, monte: dict[str, Any], conditions: list[Condition],
                    sweep: Mapping[str, list[float | str]], vary: Mapping[str, samplers.Distribution]
                    ) -> list[Condition]:
    """Every condition once (no draws), then a Monte Carlo copy of each condition
    that an entry of ``at`` selects (by ``corner`` and swept values), with ``set``'s
    values over the condition's own (a mismatch model section, say)."""
    keys = ["conditions", "monte_carlo", "at"]
    entries = monte["at"] if isinstance(monte["at"], list) else [monte["at"]]
    if not entries:
        raise reader.fail(keys, "has no entries; give at = [{ corner = \"tt\", temp = 27 }] or leave it out")
    changes: dict[str, float | str] = {}
    for name, value in reader.table(monte.get("set", {}), [*keys[:-1], "set"]).items():
        if name in sweep or name in vary:
            raise reader.fail([*keys[:-1], "set", name], f"{name} is {'swept' if name in sweep else 'drawn'}; "
                              "set changes the other values of the selected conditions")
        changes[name] = reader.case_value(value, [*keys[:-1], "set", name])
    corners = {condition.corner for condition in conditions}
    chosen: list[Condition] = []
    for entry in entries:
        table = reader.table(entry, keys, {"corner", *sweep})
        wanted = {name: reader.string(value, [*keys, name]) if name == "corner"
                  else reader.case_value(value, [*keys, name]) for name, value in table.items()}
        if "corner" in wanted and wanted["corner"] not in corners:
            raise reader.fail([*keys, "corner"], f"no corner {wanted['corner']!r}; the corners are: "
                              f"{', '.join(sorted(c for c in corners if c)) or '(none)'}")
        matched = [c for c in conditions if all(
            (c.corner == value) if name == "corner" else _same(c.values.get(name), value)
            for name, value in wanted.items())]
        if not matched:
            listed = ", ".join(f"{name} = {', '.join(_short(v) for v in points)}" for name, points in sweep.items())
            raise reader.fail(keys, f"no condition matches {_entry_text(wanted)}; swept: {listed or '(nothing)'}")
        chosen += [c for c in matched if c not in chosen]
    once = [Condition(c.name, c.corner, c.values, monte_carlo=False) for c in conditions]
    return once + [Condition(f"{c.name} Monte Carlo", c.corner, {**c.values, **changes}, monte_carlo=True)
                   for c in chosen]


def _same(have: float | str | None, want: float | str) -> bool:
    if isinstance(have, str) or isinstance(want, str) or have is None:
        return have == want
    return math.isclose(have, want, rel_tol=1e-9, abs_tol=1e-300)


def _entry_text(wanted: Mapping[str, float | str]) -> str:
    return "{ " + ", ".join(f"{name} = {_short(value)}" for name, value in wanted.items()) + " }"


def _units(reader: _Reader, value: Any) -> dict[str, str]:
    """``[conditions] units = { vdd = "V" }``: the unit of a parameter on the page's axes
    (``temp`` is in degC without saying so)."""
    keys = ["conditions", "units"]
    table = reader.table(value, keys)
    return {"temp": "degC", **{name: reader.string(unit, [*keys, name]) for name, unit in table.items()}}


def _claim(reader: _Reader, owners: dict[str, str], name: str, source: str, keys: Sequence[str]) -> None:
    if name in owners and owners[name] != source:
        raise reader.fail(keys, f"{name} is set by both {owners[name]} and {source}; give it one source")
    owners[name] = source


def _short(value: float | str) -> str:
    return value if isinstance(value, str) else cli_parameters.format_number(value)


def _measure(reader: _Reader, key: str, value: Any, earlier: Sequence[str]) -> Measure:
    keys = ["measures", key]
    table = reader.table(value, keys, _MEASURE)
    sources = [name for name in ("scalar", "figure", "expression") if name in table]
    if len(sources) != 1:
        raise reader.fail(keys, "give exactly one of scalar, figure or expression"
                          + (f", not {' and '.join(sources)}" if sources else ""))
    source = sources[0]
    name = reader.string(table[source], [*keys, source])
    vector = reader.string(table.get("vector", ""), [*keys, "vector"])
    if source == "figure":
        if name not in FIGURES:
            raise reader.fail([*keys, "figure"], f"unknown figure {name!r}; known: {', '.join(FIGURES)}")
        if not vector:
            raise reader.fail(keys, f"figure {name} needs vector = \"NAME\" (the vector it is computed from)")
    elif "vector" in table:
        raise reader.fail([*keys, "vector"], "only a figure is computed from a vector")
    if source == "expression":
        check_expression(name, lambda message: reader.fail([*keys, "expression"], message))
    if ("target" in table or "band" in table) and name != "settling_time":
        raise reader.fail([*keys, "target" if "target" in table else "band"], "only settling_time takes it")
    limits = {limit: reader.number(table[limit], [*keys, limit]) if limit in table else None
              for limit in ("min", "typ", "max")}
    low, typ, high = limits["min"], limits["typ"], limits["max"]
    if low is not None and high is not None and low > high:
        raise reader.fail([*keys, "min"], f"min {low:g} is above max {high:g}")
    if typ is not None and ((low is not None and typ < low) or (high is not None and typ > high)):
        raise reader.fail([*keys, "typ"], f"typ {typ:g} lies outside [min, max]")
    band = reader.number(table.get("band", 0.01), [*keys, "band"])
    if not band > 0:
        raise reader.fail([*keys, "band"], f"must be positive, not {band:g}")
    target = reader.number(table["target"], [*keys, "target"]) if "target" in table else None
    if key in CONSTANTS or key in FUNCTIONS:
        raise reader.fail(keys, f"{key} is an expression's own name; call the measure otherwise")
    return Measure(key=key, source=source, name=name, unit=reader.string(table.get("unit", ""), [*keys, "unit"]),
                   vector=vector, lower=low, typ=typ, upper=high, target=target, band=band,
                   description=reader.string(table.get("description", ""), [*keys, "description"]))


_BINARY = (ast.Add, ast.Sub, ast.Mult, ast.Div, ast.Pow)
_UNARY = (ast.UAdd, ast.USub)


def check_expression(text: str, fail: Any) -> ast.Expression:
    """Parses an expression of the documented set: numbers, names, + - * / **,
    unary +-, parentheses and calls of FUNCTIONS; raises ``fail(message)`` otherwise."""
    try:
        tree = ast.parse(text, mode="eval")
    except SyntaxError as error:
        raise fail(f"not an expression: {error.msg}") from None
    for node in ast.walk(tree):
        if isinstance(node, (ast.Expression, ast.Load)) or isinstance(node, _BINARY + _UNARY):
            continue
        if isinstance(node, ast.BinOp) and isinstance(node.op, _BINARY):
            continue
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, _UNARY):
            continue
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)) and not isinstance(node.value, bool):
            continue
        if isinstance(node, ast.Name):
            continue
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and not node.keywords:
            if node.func.id not in FUNCTIONS:
                raise fail(f"unknown function {node.func.id}(); known: {', '.join(FUNCTIONS)}")
            continue
        raise fail(f"'{ast.unparse(node)}' is not allowed; use numbers, names, + - * / **, "
                   f"and {', '.join(FUNCTIONS)}")
    return tree


def expression_names(tree: ast.Expression) -> list[str]:
    """The names an expression reads (functions and constants left out), in order."""
    called = {id(node.func) for node in ast.walk(tree) if isinstance(node, ast.Call)}
    names = [node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and id(node) not in called]
    return [name for name in dict.fromkeys(names) if name not in CONSTANTS]
