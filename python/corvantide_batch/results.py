"""The results of a batch: one ``CaseResult`` per case, in case order, read
from the batch's store (``corvantide_batch.case_records`` describes a case).
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, overload

from .case_records import CaseResult, PlotLike, StoredPlot, case_frame, merge_vectors, vector_keys
from .store import Store, open_store

if TYPE_CHECKING:
    import pandas

__all__ = ["BatchResults", "CaseResult", "PlotLike", "StoredPlot", "case_frame", "merge_vectors", "vector_keys"]


class BatchResults(Sequence[CaseResult]):
    """Every case of one ``Batch.run``, in case order, read from its store.

    The cases are not held in memory: a million-case batch's vectors stay in
    the store, and each access reads what it needs (``to_pandas`` one query
    per table). A case's vectors are read-only arrays over its page's blocks,
    read from the store's segment files and checked against their checksums.
    Iterating holds one page of cases at a time: at most 1,000 cases and
    64 MiB of their vectors (a single case when it alone is larger), the
    page's buffers given back once the loop has moved past it and no array of
    it is kept.
    """

    def __init__(self, store: Store, batch_id: int) -> None:
        self._store = store
        self.batch_id = batch_id
        self._count = store.case_count(batch_id)

    @property
    def store(self) -> Store:
        """The store the cases are in (opened again, read-only, if the batch was closed)."""
        if self._store.closed:
            self._store = open_store(self._store.path)
        return self._store

    def _read(self, start: int, stop: int, *, vectors: bool = True) -> list[CaseResult]:
        cases = self.store.cases(self.batch_id, start=start, stop=stop, vectors=vectors)
        if len(cases) != stop - start:
            found = {case.index for case in cases}
            missing = next(index for index in range(start, stop) if index not in found)
            raise LookupError(f"case {missing} of batch {self.batch_id} is not in {self.store.path}")
        return cases

    @overload
    def __getitem__(self, index: int) -> CaseResult: ...
    @overload
    def __getitem__(self, index: slice) -> list[CaseResult]: ...
    def __getitem__(self, index: int | slice) -> CaseResult | list[CaseResult]:
        if isinstance(index, slice):
            start, stop, step = index.indices(self._count)
            if step != 1:
                return [self[position] for position in range(start, stop, step)]
            return self._read(start, stop) if start < stop else []
        position = index + self._count if index < 0 else index
        if not 0 <= position < self._count:
            raise IndexError(f"case index {index} out of range for {self._count} cases")
        return self._read(position, position + 1)[0]

    def __len__(self) -> int:
        return self._count

    def __iter__(self) -> Iterator[CaseResult]:
        expected = 0
        for case in self.store.iter_cases(self.batch_id):
            if case.index != expected:
                raise LookupError(f"case {expected} of batch {self.batch_id} is not in {self.store.path}")
            expected += 1
            yield case
        if expected != self._count:
            raise LookupError(f"case {expected} of batch {self.batch_id} is not in {self.store.path}")

    @property
    def ok(self) -> bool:
        """Every case succeeded."""
        return self.store.failed_count(self.batch_id) == 0

    @property
    def failed(self) -> list[CaseResult]:
        """The cases that did not succeed, in case order."""
        return self.store.cases(self.batch_id, failed_only=True)

    def to_pandas(self, vectors: bool = False) -> pandas.DataFrame:
        """One row per case; the columns of ``case_frame``."""
        return self.store.to_pandas(vectors=vectors, batch_id=self.batch_id)

    def __repr__(self) -> str:
        return f"<BatchResults {len(self)} cases, batch {self.batch_id} of {self._store.path}>"
