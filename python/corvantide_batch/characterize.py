"""Characterisation: a characterisation file's cases run through the normal batch (same
store, resume, progress bar, Ctrl-C and Dask), then per measure and
condition the statistics, the verdict against the limits, the yield with its
exact interval, Cpk, the sensitivities and the worst cases, written as a
datasheet (HTML, Markdown, JSON; see ``corvantide_batch.report``).

* Cases: a corner condition runs once; a Monte Carlo condition runs every
  draw (by default every condition is one; ``[conditions.monte_carlo] at``
  chooses some beside the corners), condition after condition.
* Before the batch, its first case runs alone and every measure is computed
  from it: a measure that names a scalar, vector or name no case has is a
  ``SpecError`` (naming the characterisation file's line) before the other cases run. That
  case is then taken from the store by resume.
* The verdicts, per condition and per spec, are ``corvantide_batch.verdicts``'s:
  corners pass or fail, Monte Carlo conditions by their yield; a case that
  failed or gave no value is listed apart and left out of the yields.
* Sensitivities (Monte Carlo with varied parameters): each measure
  standardised within its condition (minus the condition's mean, over its
  sigma, so that the conditions' own shifts and scales do not count), against
  the drawn parameters: Spearman's rank correlation and the standardised
  regression coefficient, strongest first.

``datasheet_from_store`` builds the same page for any stored batch, with
every scalar as a measure and no limits (``corvantide report``).
"""

from __future__ import annotations

import datetime
import os
import pathlib
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from . import datasheet_plots, samplers, statistics, verdicts
from .batch import Batch
from .case_keys import is_library_key
from .cases import Cases
from ._vector_names import find_vector
from .measures import MeasureCalculator
from .report import Datasheet, MeasureStats, SensitivityRow, SpecRow, Waveform, YieldRow, write_datasheet
from .report.record import CORNER, HISTOGRAM_BINS, MISSING_LISTED, MONTE_CARLO, SCATTER_POINTS, MissingCase
from .results import BatchResults, CaseResult
from .spec_file import Condition, Measure, Spec, SpecError, load_spec
from .store import Store

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Characterization", "build_cases", "build_datasheet", "characterize", "datasheet_from_store"]

WAVEFORM_CASES = 6


@dataclass(frozen=True)
class Characterization:
    """What ``characterize`` found: the datasheet record, the files written
    (by format: "html", "markdown", "json"), the batch's results, and each
    measure's value per case (NaN where a case gave none)."""

    spec: Spec
    datasheet: Datasheet
    paths: dict[str, pathlib.Path]
    results: BatchResults
    values: dict[str, np.ndarray]

    @property
    def passed(self) -> bool:
        """Every spec with limits has the status "pass" (so every case gave its values)."""
        return all(row.status in ("pass", "no limits") for row in self.datasheet.specs)


def build_cases(spec: Spec) -> tuple[Cases, np.ndarray]:
    """The characterisation file's cases, condition after condition (a corner condition once, a
    Monte Carlo condition once per draw), and each case's condition index."""
    if spec.vary:
        draws: list[dict[str, Any]] = list(samplers.monte_carlo(spec.monte_carlo_count, spec.vary, seed=spec.seed))
    elif spec.monte_carlo_count:
        base = spec.seed or 0
        draws = [{"seed": base + index} for index in range(spec.monte_carlo_count)]
    else:
        draws = [{}]
    cases: list[dict[str, Any]] = []
    names: list[str] = []
    of: list[int] = []
    for index, condition in enumerate(spec.conditions):
        for draw in draws if spec.runs_draws(condition) else [{}]:
            cases.append({**condition.values, **draw})
            names.append(condition.name)
            of.append(index)
    meta = {"generator": "characterize", "spec": str(spec.path),
            "conditions": [{"name": c.name, "values": c.values, "kind": _kind(spec, c)} for c in spec.conditions],
            "monte_carlo": _monte_carlo_meta(spec)}
    return Cases(cases, meta=meta, corners=names), np.asarray(of, dtype=np.int64)


def _kind(spec: Spec, condition: Condition) -> str:
    return MONTE_CARLO if spec.runs_draws(condition) else CORNER


def _monte_carlo_meta(spec: Spec) -> dict[str, Any]:
    if not spec.monte_carlo_count:
        return {}
    vary = {name: _describe(distribution) for name, distribution in spec.vary.items()}
    return {"count": spec.monte_carlo_count, "seed": spec.seed, "vary": vary}


def _describe(distribution: samplers.Distribution) -> str:
    fields = distribution.describe()
    kind = fields.pop("distribution")
    return f"{kind}(" + ", ".join(f"{key}={value:g}" for key, value in fields.items()) + ")"


def characterize(spec: str | os.PathLike[str] | Spec, *, out: str | os.PathLike[str] | None = None,
                 workers: int | None = None, store: str | os.PathLike[str] | None = None, resume: bool = True,
                 progress: bool | None = None, client: Client | None = None) -> Characterization:
    """Runs the characterisation file's cases and writes its datasheet.

    ``out``: the stem of the datasheet files (``OUT.html``, ``OUT.md``,
    ``OUT.json``; default: the characterisation file's path without its suffix, plus
    ``.datasheet``). ``workers`` and ``store`` override the characterisation file's
    ``[run]``; ``resume``, ``progress`` and ``client`` are ``Batch.run``'s.
    Raises SpecError for a mistake in the characterisation file, before the batch runs.
    """
    loaded = spec if isinstance(spec, Spec) else load_spec(spec)
    cases, condition_of = build_cases(loaded)
    calculator = MeasureCalculator(loaded.measures)
    store_path = pathlib.Path(store) if store is not None else (
        loaded.store or loaded.path.with_suffix(".sqlite"))
    stem = pathlib.Path(out) if out is not None else loaded.path.with_name(loaded.path.stem + ".datasheet")
    with Batch(loaded.netlist, simulator=loaded.simulator,  # type: ignore[arg-type]
               workers=workers or loaded.workers, store=store_path, timeout_seconds=loaded.timeout_seconds,
               work_dir=store_path.parent / f"{loaded.path.stem}-runs", progress=progress,
               store_vectors=calculator.needs_vectors or bool(loaded.waveform)) as batch:
        try:
            first = batch.run(cases[:1], resume=resume, progress=False)
        except (ValueError, TypeError) as error:  # a condition names no parameter of the netlist
            raise SpecError(f"{loaded.path}: conditions: {error}") from None
        _check_measures(loaded, calculator, first[0])
        results = batch.run(cases, resume=resume, progress=progress, client=client)
        version = batch.simulator_version
    cases_read = _iterate(results, calculator.needs_vectors)
    values, ok, problems = _values(calculator, cases_read, len(cases))
    varied = {name: np.asarray([case.get(name, np.nan) for case in cases], dtype=float) for name in loaded.vary}
    conditions = [{"name": c.name, "corner": c.corner, "kind": _kind(loaded, c),
                   "values": {k: _text(v) for k, v in c.values.items()},
                   "cases": int(np.sum(condition_of == i))} for i, c in enumerate(loaded.conditions)]
    vector = loaded.waveform or next((m.vector for m in loaded.measures if m.source == "figure"), "")
    sheet = build_datasheet(
        title=loaded.title, source=f"spec {loaded.path.name}, netlist {loaded.netlist.name}",
        simulator=version or loaded.simulator, store=str(store_path), batch_id=results.batch_id,
        measures=loaded.measures, values=values, ok=ok, condition_of=condition_of,
        conditions=conditions, varied=varied, confidence=loaded.confidence, target_yield=loaded.target_yield,
        monte_carlo=_monte_carlo_meta(loaded),
        load_case=(lambda index: results.store.case(index, results.batch_id)) if vector else None,
        waveform_vector=vector, problems=problems, swept=list(loaded.sweep), units=loaded.units)
    paths = write_datasheet(sheet, stem)
    return Characterization(loaded, sheet, paths, results, values)


def _text(value: float | str) -> str:
    return value if isinstance(value, str) else f"{value:g}"


def _check_measures(spec: Spec, calculator: MeasureCalculator, case: CaseResult) -> None:
    """SpecError for a measure that names what the (successful) first case does not have."""
    if not case.ok:
        return
    values: dict[str, float] = {}
    known = set(case.parameters) | set(case.scalars)
    for measure in spec.measures:
        keys = ["measures", measure.key, measure.source]
        if measure.source == "scalar" and measure.name not in case.scalars:
            raise spec.error(keys, f"no case produces scalar {measure.name!r}; the cases give: "
                             f"{', '.join(sorted(case.scalars)) or '(none)'}")
        if measure.source == "figure" and find_vector(case.vectors, measure.vector) is None:
            listed = sorted(key for key, array in case.vectors.items() if array.size > 1)
            raise spec.error(["measures", measure.key, "vector"], f"no case produces vector {measure.vector!r}; "
                             f"the cases give: {', '.join(listed) or '(none)'}")
        unknown = [name for name in calculator.names_of(measure) if name not in known and name not in values]
        if unknown:
            raise spec.error(keys, f"{unknown[0]} is no parameter, scalar or earlier measure; the cases give "
                             f"scalars: {', '.join(sorted(case.scalars)) or '(none)'}")
        values[measure.key] = 0.0


def _iterate(results: BatchResults, vectors: bool) -> Sequence[CaseResult] | BatchResults:
    return results if vectors else results.store.cases(results.batch_id, vectors=False)


def _values(calculator: MeasureCalculator, cases: Sequence[CaseResult] | BatchResults, count: int
            ) -> tuple[dict[str, np.ndarray], np.ndarray, dict[int, tuple[str, str, list[str]]]]:
    """Each measure's value per case, which cases succeeded, and for each case
    that failed or lacks a measure: its status, the reason and the measures it lacks."""
    values = {measure.key: np.full(count, np.nan) for measure in calculator.measures}
    ok = np.zeros(count, dtype=bool)
    problems: dict[int, tuple[str, str, list[str]]] = {}
    keys = [measure.key for measure in calculator.measures]
    for case in cases:
        ok[case.index] = case.ok
        if not case.ok:
            problems[case.index] = (case.status_text, _first_line(case.message), keys)
            continue
        found, lacking = calculator.calculate(case)
        for key, value in found.items():
            values[key][case.index] = value
        if lacking:
            reason = "; ".join(f"{key}: {text}" for key, text in lacking.items())
            problems[case.index] = ("no value", reason, list(lacking))
    return values, ok, problems


def _first_line(text: str) -> str:
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def build_datasheet(*, title: str, source: str, simulator: str, store: str, batch_id: int,
                    measures: Sequence[Measure], values: Mapping[str, np.ndarray], ok: np.ndarray,
                    condition_of: np.ndarray, conditions: Sequence[dict[str, Any]],
                    varied: Mapping[str, np.ndarray], confidence: float, target_yield: float | None,
                    monte_carlo: dict[str, Any], load_case: Callable[[int], CaseResult] | None = None,
                    waveform_vector: str = "", notes: Sequence[str] = (),
                    problems: Mapping[int, tuple[str, str, list[str]]] | None = None,
                    swept: Sequence[str] = (), units: Mapping[str, str] | None = None) -> Datasheet:
    """The datasheet record from each measure's values per case (see the module
    and ``corvantide_batch.verdicts``). A condition record's "kind" ("corner" or
    "monte carlo") says how it is judged; without it, a condition of several
    cases is a Monte Carlo. ``problems``: per case that failed or lacks a
    measure, its status, the reason and the measures it lacks (default: the
    failed cases of ``ok``). ``swept``: the variables to plot each measure against."""
    count = int(ok.size)
    everything = np.arange(count)
    units = {"temp": "degC", **(units or {})}
    conditions = [{**c, "kind": verdicts.condition_kind(c)} for c in conditions]
    names = [c["name"] for c in conditions]
    kinds = [c["kind"] for c in conditions]
    groups = [np.flatnonzero(condition_of == index) for index in range(len(conditions))]
    condition_of_case = [names[int(i)] for i in condition_of]
    if problems is None:
        every = [m.key for m in measures]
        problems = {int(i): ("failed", "", every) for i in np.flatnonzero(~ok)}
    specs: list[SpecRow] = []
    per_condition: list[MeasureStats] = []
    yields: list[YieldRow] = []
    all_within = np.ones(count, dtype=bool)
    all_known = np.ones(count, dtype=bool)
    limited = [m for m in measures if m.has_limits]
    for measure in measures:
        array = np.asarray(values[measure.key], dtype=float)
        overall = verdicts.condition_stats(measure, array, everything, "all", "", confidence, target_yield)
        by_condition = [verdicts.condition_stats(measure, array, group, names[i], kinds[i], confidence, target_yield)
                        for i, group in enumerate(groups) if group.size]
        per_condition += by_condition
        own: list[YieldRow] = []
        if measure.has_limits and count:
            known = np.isfinite(array)
            within = known & (verdicts.margin(measure, array) >= 0)
            all_within &= within
            all_known &= known
            own = verdicts.spec_yields(measure.key, within, known, groups, names, kinds, confidence)
            yields += own
        specs.append(verdicts.judge_spec(measure, overall, by_condition, condition_of_case, own))
    if len(limited) > 1 and count:
        yields += verdicts.spec_yields("all specs", all_within, all_known, groups, names, kinds, confidence)
    cases_needed = (statistics.sample_size(target_yield, confidence)
                    if target_yield is not None and MONTE_CARLO in kinds else None)

    sensitivity_rows = _sensitivities(measures, values, condition_of, varied)
    histograms = [datasheet_plots.histogram(measure, np.asarray(values[measure.key], dtype=float))
                  for measure in measures if np.isfinite(values[measure.key]).any()]
    scatters = datasheet_plots.scatters(measures, values, varied, sensitivity_rows, units)
    plots = datasheet_plots.condition_plots(measures, values, condition_of, conditions, swept, units)
    waveforms: list[Waveform] = []
    if load_case is not None and waveform_vector:
        worst_cases = [spec.worst_case for spec in specs if spec.worst_case is not None]
        first_ok = next((int(i) for i in np.flatnonzero(ok)), 0)
        chosen = list(dict.fromkeys([first_ok, *worst_cases]))[:WAVEFORM_CASES + 1] if count else []
        for index in chosen:
            labels = [spec.measure for spec in specs if spec.worst_case == index]
            label = (f"case {index}, {condition_of_case[index]}"
                     + (f": worst {', '.join(labels)}" if labels else " (first case)"))
            shown = datasheet_plots.waveform(load_case(index), waveform_vector, label)
            if shown is not None:
                waveforms.append(shown)
    missing = [MissingCase(index, condition_of_case[index], status, message, list(lacking))
               for index, (status, message, lacking) in sorted(problems.items())]
    all_notes = list(notes)
    if missing:
        all_notes.append(f"{len(missing)} case{'s' if len(missing) != 1 else ''} failed or gave no value; "
                         "they are listed apart and left out of the statistics and the yields, and a spec "
                         "with such a case is not PASS.")
    if count > SCATTER_POINTS and scatters:
        all_notes.append(f"Scatter plots show a seeded sample of {SCATTER_POINTS} of the {count} cases; "
                         f"histograms are binned into {HISTOGRAM_BINS} bins over every case.")
    return Datasheet(title=title, source=source, created=datetime.datetime.now(datetime.UTC).isoformat(),
                     simulator=simulator, store=store, batch_id=batch_id, case_count=count,
                     failed_cases=int(np.sum(~ok)), confidence=confidence, target_yield=target_yield,
                     cases_needed=cases_needed, conditions=list(conditions), monte_carlo=monte_carlo, specs=specs,
                     per_condition=per_condition, yields=yields, sensitivities=sensitivity_rows,
                     histograms=histograms, scatters=scatters, waveforms=waveforms, notes=all_notes,
                     missing_cases=missing[:MISSING_LISTED], missing_total=len(missing), condition_plots=plots,
                     verdict=verdicts.overall_verdict(specs, int(np.sum(~ok))))


def _sensitivities(measures: Sequence[Measure], values: Mapping[str, np.ndarray], condition_of: np.ndarray,
                   varied: Mapping[str, np.ndarray]) -> list[SensitivityRow]:
    if not varied:
        return []
    rows: list[SensitivityRow] = []
    for measure in measures:
        array = np.asarray(values[measure.key], dtype=float).copy()
        for index in np.unique(condition_of):
            members = condition_of == index
            finite = members & np.isfinite(array)
            if finite.any():
                spread = array[finite].std()
                array[members] = (array[members] - array[finite].mean()) / (spread if spread > 0 else 1.0)
        found = statistics.sensitivities(measure.key, array, varied)
        rows += [SensitivityRow(s.measure, s.parameter, s.rank_correlation, s.regression_coefficient)
                 for s in found]
    return rows


def datasheet_from_store(store: Store, batch_id: int | None = None, *, confidence: float = 0.95,
                         waveform_vector: str = "") -> Datasheet:
    """A datasheet of a stored batch without limits: every scalar as a measure,
    the conditions from its corner names (one condition without them), and
    sensitivities on the parameters that vary when the batch is a Monte Carlo
    or Latin hypercube."""
    chosen = batch_id if batch_id is not None else store.latest_batch()
    if chosen is None:
        raise LookupError(f"the store {store.path} holds no batch")
    row = next(item for item in store.batches() if int(item["id"]) == chosen)
    cases = store.cases(chosen, vectors=False)
    count = store.case_count(chosen)
    index = {case.index: case for case in cases}
    names = list(dict.fromkeys(name for case in cases for name in case.scalars))
    measures = [Measure(key=name, source="scalar", name=name) for name in names]
    values = {name: np.full(count, np.nan) for name in names}
    ok = np.zeros(count, dtype=bool)
    for case in cases:
        ok[case.index] = case.ok
        if case.ok:
            for name, value in case.scalars.items():
                values[name][case.index] = value
    labels = [index[i].corner if i in index and index[i].corner is not None else "all" for i in range(count)]
    condition_names = list(dict.fromkeys(labels))
    condition_of = np.asarray([condition_names.index(label) for label in labels], dtype=np.int64)
    parameters = list(dict.fromkeys(name for case in cases for name in case.parameters))
    meta = row.get("meta") or {}
    varied: dict[str, np.ndarray] = {}
    if meta.get("generator") in ("monte_carlo", "latin_hypercube", "characterize"):
        # A seed names a case's draw and a library section is a name: neither is a value to correlate with.
        for name in (name for name in parameters if name != "seed" and not is_library_key(name)):
            column = np.asarray([index[i].parameters.get(name, np.nan) if i in index else np.nan
                                 for i in range(count)], dtype=float)
            within = [np.unique(column[condition_of == c]).size for c in range(len(condition_names))]
            if max(within, default=0) > 1:
                varied[name] = column
    conditions = [{"name": name, "values": {}, "cases": int(np.sum(condition_of == i))}
                  for i, name in enumerate(condition_names)]
    return build_datasheet(
        title=f"{pathlib.Path(str(row.get('netlist_path', ''))).name or 'batch'}: batch {chosen}",
        source=f"batch {chosen} of {store.path}, netlist {row.get('netlist_path', '')}",
        simulator=str(row.get("simulator_version") or row.get("simulator") or ""), store=str(store.path),
        batch_id=chosen, measures=measures, values=values, ok=ok, condition_of=condition_of,
        conditions=conditions, varied=varied, confidence=confidence, target_yield=None,
        monte_carlo=meta.get("monte_carlo", {}) if isinstance(meta.get("monte_carlo"), dict) else {},
        load_case=(lambda i: store.case(i, chosen)) if waveform_vector else None,
        waveform_vector=waveform_vector, notes=["No limits: a stored batch has none; min, mean and max only."])
