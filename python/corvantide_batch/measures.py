"""The value of each measure of a characterisation file in one case.

* ``scalar``: the case's scalar of that name (a ``.meas`` result, a one-point vector).
* ``figure``: computed from one of the case's vectors with the module's analyses:
  ``ugbw`` (Hz) and ``phase_margin`` (deg) through ``corvantide.derive_ac_view``
  and ``corvantide.calculate_ugbw_and_phase_margin`` on the complex vector over
  the ``frequency`` scale; ``dc_gain_db``, the magnitude in dB at the lowest
  frequency; ``settling_time`` (s) through ``corvantide.calculate_settling_time``
  on the real vector over the ``time`` scale, to the measure's ``target``
  (default: the last sample) within its relative ``band``.
* ``expression``: numbers, + - * / **, parentheses, the functions abs, sqrt,
  exp, ln, log10, db (20 log10 |x|), sin, cos, tan (radians), min, max, the constants pi and e, and
  names: the case's parameters, its scalars and the measures defined above it
  in the file (a measure's own key wins over a scalar of the same name).

A vector is found under its name, or ``v(node)`` for ngspice's vector
``node`` and the other way round, regardless of case (``_vector_names``).
"""

from __future__ import annotations

import ast
import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from ._vector_names import find_vector
from .results import CaseResult
from .spec_file import Measure, check_expression, expression_names

__all__ = ["MeasureProblem", "MeasureCalculator"]


class MeasureProblem(Exception):
    """A measure that a case cannot give; the text says why."""


def _db(value: float) -> float:
    return 20.0 * math.log10(abs(value))


_FUNCTIONS: dict[str, Callable[..., float]] = {
    "abs": abs, "sqrt": math.sqrt, "exp": math.exp, "ln": math.log, "log10": math.log10, "db": _db,
    "sin": math.sin, "cos": math.cos, "tan": math.tan, "min": min, "max": max,
}
_CONSTANTS = {"pi": math.pi, "e": math.e}


class MeasureCalculator:
    """Computes the measures of a spec, in file order, for one case at a time."""

    def __init__(self, measures: list[Measure]) -> None:
        self.measures = measures
        self._trees: dict[str, ast.Expression] = {}
        for measure in measures:
            if measure.source == "expression":
                self._trees[measure.key] = check_expression(measure.name, MeasureProblem)
        self.needs_vectors = any(measure.source == "figure" for measure in measures)

    def names_of(self, measure: Measure) -> list[str]:
        """The names an expression measure reads."""
        return expression_names(self._trees[measure.key]) if measure.key in self._trees else []

    def calculate(self, case: CaseResult) -> tuple[dict[str, float], dict[str, str]]:
        """Every measure's value (NaN where it cannot be had) and, for those, why."""
        values: dict[str, float] = {}
        problems: dict[str, str] = {}
        for measure in self.measures:
            try:
                values[measure.key] = self._value(measure, case, values)
            except MeasureProblem as problem:
                values[measure.key] = math.nan
                problems[measure.key] = str(problem)
        return values, problems

    def _value(self, measure: Measure, case: CaseResult, earlier: Mapping[str, float]) -> float:
        if not case.ok:
            raise MeasureProblem(f"the case {case.status_text}")
        if measure.source == "scalar":
            if measure.name not in case.scalars:
                raise MeasureProblem(f"the case has no scalar {measure.name}")
            return float(case.scalars[measure.name])
        if measure.source == "figure":
            return _figure(measure, case)
        return self._expression(measure, case, earlier)

    def _expression(self, measure: Measure, case: CaseResult, earlier: Mapping[str, float]) -> float:
        known: dict[str, float] = {**{k: v for k, v in case.parameters.items() if isinstance(v, float)},
                                   **case.scalars, **earlier}

        def walk(node: ast.AST) -> Any:
            if isinstance(node, ast.Expression):
                return walk(node.body)
            if isinstance(node, ast.Constant):
                return float(node.value)
            if isinstance(node, ast.Name):
                if node.id in known:
                    if not math.isfinite(known[node.id]):
                        raise MeasureProblem(f"{node.id} has no value in this case")
                    return known[node.id]
                if node.id in _CONSTANTS:
                    return _CONSTANTS[node.id]
                raise MeasureProblem(f"the expression names {node.id}, which is no parameter, scalar or "
                                     "earlier measure of the case")
            if isinstance(node, ast.UnaryOp):
                operand = walk(node.operand)
                return -operand if isinstance(node.op, ast.USub) else operand
            if isinstance(node, ast.BinOp):
                left, right = walk(node.left), walk(node.right)
                operators: dict[type, Callable[[float, float], float]] = {
                    ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b, ast.Mult: lambda a, b: a * b,
                    ast.Div: lambda a, b: a / b, ast.Pow: lambda a, b: a ** b}
                return operators[type(node.op)](left, right)
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
                return _FUNCTIONS[node.func.id](*[walk(argument) for argument in node.args])
            raise MeasureProblem(f"cannot evaluate {ast.unparse(node)}")

        try:
            result = walk(self._trees[measure.key])
        except (ZeroDivisionError, ValueError, OverflowError, TypeError) as error:
            raise MeasureProblem(f"the expression fails in this case: {error}") from None
        if isinstance(result, complex) or not math.isfinite(result):
            raise MeasureProblem("the expression gives no finite real value in this case")
        return float(result)


def _figure(measure: Measure, case: CaseResult) -> float:
    import corvantide as cv

    key = find_vector(case.vectors, measure.vector)
    if key is None:
        raise MeasureProblem(f"the case has no vector {measure.vector}")
    data = np.asarray(case.vectors[key])
    if measure.name == "settling_time":
        if "time" not in case.vectors:
            raise MeasureProblem(f"settling_time needs a transient analysis; {key} has no time scale")
        waveform = cv.TranWaveform()
        time_s = np.asarray(case.vectors["time"]).real
        values = data.real
        if time_s.shape != values.shape:
            raise MeasureProblem(f"{key} does not lie over the time scale")
        waveform.time_s, waveform.value = time_s.tolist(), values.tolist()
        target = measure.target if measure.target is not None else float(values[-1])
        settled = cv.calculate_settling_time(waveform, target_value=target, error_band=measure.band)
        if not settled.ok():
            raise MeasureProblem(f"settling_time: {settled.message}")
        return float(settled.settling_time_s)
    if "frequency" not in case.vectors:
        raise MeasureProblem(f"{measure.name} needs an AC analysis; {key} has no frequency scale")
    response = cv.AcResponse()
    frequency = np.asarray(case.vectors["frequency"]).real
    if frequency.shape != data.shape:
        raise MeasureProblem(f"{key} does not lie over the frequency scale")
    response.frequency_hz = frequency.tolist()
    response.real, response.imag = data.real.tolist(), np.asarray(data.imag).tolist()
    view = cv.derive_ac_view(response)
    if not view.ok():
        raise MeasureProblem(f"{measure.name}: {view.message}")
    if measure.name == "dc_gain_db":
        return float(view.magnitude_db[0])
    margins = cv.calculate_ugbw_and_phase_margin(view)
    if not margins.ok():
        raise MeasureProblem(f"{measure.name}: {margins.message}")
    return float(margins.unity_gain_bandwidth_hz if measure.name == "ugbw" else margins.phase_margin_deg)
