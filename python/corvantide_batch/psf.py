"""Spectre's PSF result files, binary (psfbin, its default) or ASCII, as numpy
arrays: one file with ``read_psf``, and every point of a parametric sweep or a
Monte Carlo run with ``read_psf_family``, which follows the run's ``logFile``.

The reading is done by the compiled part (``corvantide_batch._native``); this
file walks the logFile's sweep tree.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path

from ._native import PsfData, read_psf

__all__ = ["PsfData", "PsfFamily", "PsfPoint", "read_psf", "read_psf_family"]


@dataclass(frozen=True)
class PsfPoint:
    """One file of a family: the values of the swept parameters that lead to
    it, outermost first, and its data."""

    name: str
    """The analysis instance the logFile names (``mysweep-001_ac1-ac``)."""
    parameters: dict[str, float]
    path: Path
    data: PsfData


@dataclass(frozen=True)
class PsfFamily:
    """A parametric sweep or Monte Carlo run: its swept parameters, outermost
    first, and its points in sweep order."""

    name: str
    """The root's analysis instance (``mysweep_ac2-sweep``, ``mymonte_dc2-montecarlo``)."""
    kind: str
    """``"sweep"`` or ``"montecarlo"``, as the logFile gives the root's analysis type."""
    parameters: tuple[str, ...]
    points: tuple[PsfPoint, ...]


@dataclass
class _Node:
    name: str
    fields: dict[str, object]
    properties: dict[str, object]
    children: list[_Node]


def _log_nodes(logfile: Path) -> dict[str, _Node]:
    log = read_psf(logfile)
    nodes: dict[str, _Node] = {}
    for name, fields in log.values.items():
        if not isinstance(fields, dict) or "dataFile" not in fields:
            continue
        nodes[name] = _Node(name, fields, dict(log.properties.get(name, {})), [])
    for node in nodes.values():
        parent = node.fields.get("parent", "")
        if parent:
            if parent not in nodes:
                raise ValueError(f"{logfile}: {node.name} names the parent {parent!r}, which the logFile does not list")
            nodes[str(parent)].children.append(node)
    return nodes


def _swept(node: _Node) -> str:
    variables = node.fields.get("sweepVariable") or []
    if not isinstance(variables, list) or len(variables) != 1:
        raise ValueError(f"{node.name}: a sweep of exactly one parameter was expected, found {variables!r}")
    return str(variables[0])


def _sweep_order(folder: Path, node: _Node, parameter: str) -> list[tuple[_Node, float]]:
    """The node's children with their values of the parameter, in the order
    of the node's own .sweep or .montecarlo file, which holds the values to
    full precision (the logFile prints six digits); in the logFile's order
    with its values where that file is not there."""
    children: list[tuple[_Node, float]] = []
    for child in node.children:
        coordinate = child.properties.get(parameter)
        if not isinstance(coordinate, (int, float)):
            raise ValueError(f"{child.name}: the logFile gives no value of {parameter} for this point")
        children.append((child, float(coordinate)))
    path = folder / str(node.fields["dataFile"])
    values = read_psf(path).vectors.get(parameter) if path.is_file() else None
    if values is None:
        return children
    exact = [float(v) for v in values]

    def position(item: tuple[_Node, float]) -> int:
        return next((i for i, v in enumerate(exact) if math.isclose(v, item[1], rel_tol=1e-5)), len(exact))

    return [(child, exact[i] if (i := position((child, value))) < len(exact) else value)
            for child, value in sorted(children, key=position)]


def _points(folder: Path, node: _Node, outer: dict[str, float], skip_missing: bool) -> list[PsfPoint]:
    if not node.children:
        path = folder / str(node.fields["dataFile"])
        if not path.exists():
            if skip_missing:
                return []
            raise FileNotFoundError(f"{path}: the logFile names it as {node.name}, but it is not there")
        return [PsfPoint(node.name, dict(outer), path, read_psf(path))]
    parameter = _swept(node)
    points: list[PsfPoint] = []
    for child, coordinate in _sweep_order(folder, node, parameter):
        points += _points(folder, child, {**outer, parameter: coordinate}, skip_missing)
    return points


def _parameters(node: _Node) -> tuple[str, ...]:
    names: list[str] = []
    while node.children:
        names.append(_swept(node))
        node = node.children[0]
    return tuple(names)


def read_psf_family(folder_or_logfile: str | os.PathLike[str], *, skip_missing: bool = False) -> list[PsfFamily]:
    """Every parametric sweep and Monte Carlo run of a Spectre result folder
    (or of the folder of the given ``logFile``), in the order the logFile
    lists them, each with its points in sweep order.

    A point is a file that holds data under a sweep; its parameters are the
    values of each enclosing sweep, outermost first, as the logFile gives them
    on the nodes of the sweep tree. The points of a nested sweep are in the
    order of the outer sweep, then the inner. Files may be binary or ASCII PSF.

    Raises FileNotFoundError when the logFile or a point's file is missing
    (``skip_missing=True`` leaves the missing points out instead), ValueError
    for a logFile whose sweep tree does not hold together and for files
    ``read_psf`` refuses.
    """
    path = Path(folder_or_logfile)
    logfile = path / "logFile" if path.is_dir() else path
    if not logfile.is_file():
        raise FileNotFoundError(f"{logfile}: no logFile there (Spectre writes one into every result folder)")
    folder = logfile.parent
    nodes = _log_nodes(logfile)
    families: list[PsfFamily] = []
    for node in nodes.values():
        if node.fields.get("parent") or not node.children:
            continue
        points = _points(folder, node, {}, skip_missing)
        families.append(PsfFamily(node.name, str(node.fields.get("analysisType", "")), _parameters(node), tuple(points)))
    return families
