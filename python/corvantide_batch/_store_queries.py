"""Questions the command line asks a store beyond its cases: each one a single
SQL statement over the store's tables and views (``corvantide_batch.store``
describes them), so that no command writes SQL of its own.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .store import Store

__all__ = ["batch_count", "last_finished", "vector_names"]


def vector_names(store: Store, batch_id: int) -> list[str]:
    """The keys of the vectors of more than one point stored for the cases of
    batch ``batch_id`` (cases it took from earlier runs included), each once."""
    return [name for (name,) in store.connection.execute(
        "SELECT DISTINCT v.key FROM vectors v JOIN cases c ON c.id = v.case_id"
        " JOIN batch_cases b ON b.case_key = c.case_key WHERE b.batch_id = ? AND v.length > 1",
        (batch_id,))]


def last_finished(store: Store, batch_id: int) -> str | None:
    """When the last case that batch ``batch_id`` computed reached the store
    (ISO 8601, UTC); None when it computed none."""
    (finished,) = store.connection.execute(
        "SELECT max(finished) FROM cases WHERE batch_id = ?", (batch_id,)).fetchone()
    return None if finished is None else str(finished)


def batch_count(store: Store) -> int:
    """How many batches the store holds; reading the table proves that the file
    is an SQLite database with the store's tables (sqlite3.DatabaseError if not)."""
    (count,) = store.connection.execute("SELECT count(*) FROM batches").fetchone()
    return int(count)
