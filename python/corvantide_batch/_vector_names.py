"""How a vector named by a user is found among a case's vectors.

ngspice calls a node's voltage both ``v(out)`` and ``out``, and users type
either, in any case. A vector is found under its name as given, else under
the other form (``out`` for ``v(out)``, ``v(out)`` for ``out``), each matched
exactly first and then without regard to case when that match is unique.
"""

from __future__ import annotations

from collections.abc import Collection

__all__ = ["find_vector", "plain_vector_name"]


def _node_of(name: str) -> str | None:
    """``x`` for a node voltage ``v(x)`` (of one node), else None."""
    if len(name) > 3 and name[:2].lower() == "v(" and name.endswith(")") and "," not in name:
        return name[2:-1]
    return None


def plain_vector_name(name: str) -> str:
    """The name that ``name`` and its other form share: lower case, ``v(x)`` as ``x``."""
    node = _node_of(name)
    return (name if node is None else node).lower()


def find_vector(keys: Collection[str], name: str) -> str | None:
    """The key of vector ``name`` among ``keys`` (a case's vectors, or any names), or None."""
    node = _node_of(name)
    for candidate in (name, f"v({name})" if node is None else node):
        if candidate in keys:
            return candidate
        folded = [key for key in keys if key.lower() == candidate.lower()]
        if len(folded) == 1:
            return folded[0]
    return None
