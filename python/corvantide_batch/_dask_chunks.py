"""The client side of a batch on Dask: which chunks are in flight, and handing their
cases on in case order (or, when asked, as their chunks finish).

A chunk is (first case, case count). At most ``max_in_flight`` chunks run or wait on
the cluster, and the cases submitted never run further ahead of the cases handed on
than ``lookahead`` chunks, so the finished results held anywhere stay bounded. Chunks
start small, until the first finished chunk gives the time per case and so the size
of the others, so the first results reach the store early. Toward the
end a chunk takes at most a share of the cases not yet sent (down to about
``TAIL_SECONDS`` of work), so the slots run out of work together instead of one of them
computing a full-size chunk while the others idle, and the last chunk's cases are
few to store once the cluster is done. While the cases of a finished chunk are handed
on (stored, which can take as long as computing them), the dispatcher keeps collecting
finished chunks and submitting new ones between groups, so the workers do not wait
for the store. A finished chunk stays packed (``PackedCases``) until its cases are
handed on, a group at a time.
"""

from __future__ import annotations

import collections
import math
import time
from collections.abc import Callable
from concurrent.futures import CancelledError
from typing import Any

from ._case_statuses import EXCEPTION, TRANSPORT_FAILURE, status_text
from ._dask_wire import PackedCases, WireCase

__all__ = ["ChunkDispatcher"]

HAND_ON_GROUP = 256
# The first chunk of each slot is this small, the next RAMP_GROWTH times larger (it keeps
# the worker busy while the first one's time per case comes back and the measured chunks
# go out); from then on a chunk is about chunk_seconds of work. Every chunk costs the
# client, the scheduler and the worker milliseconds of CPU between them, so the ramp is short.
RAMP_FIRST_CASES = 32
RAMP_GROWTH = 4
# Near the end a chunk is at most 1/(TAIL_SHARES * slots) of the cases not yet sent, and
# at least about TAIL_SECONDS of work.
TAIL_SHARES = 2
TAIL_SECONDS = 0.1


def killed_case(case_index: int, error: BaseException) -> PackedCases:
    return PackedCases.uniform(case_index, 1, TRANSPORT_FAILURE, status_text(TRANSPORT_FAILURE),
                               f"this case killed its Dask worker each time it ran ({error})")


def failed_cases(start: int, count: int, error: BaseException) -> PackedCases:
    message = f"the chunk of cases {start}..{start + count - 1} failed on Dask: {type(error).__name__}: {error}"
    return PackedCases.uniform(start, count, EXCEPTION, status_text(EXCEPTION), message)


class ChunkDispatcher:
    """Sends chunks through ``submit(start, count) -> future`` and hands cases to ``on_result``;
    ``fetch(future)`` gives a finished chunk's outcome (``future.result()`` unless given)."""

    def __init__(self, total: int, submit: Callable[[int, int], Any], on_result: Callable[[list[WireCase]], None],
                 *, slots: int, chunk_size: int | None, chunk_seconds: float, min_chunks_per_slot: int,
                 in_flight_per_slot: int, fetch: Callable[[Any], Any] | None = None, in_order: bool = True) -> None:
        self.total = total
        self._in_order = in_order
        self._fetch = fetch or (lambda future: future.result())
        self.slots = slots
        self._submit = submit
        self._on_result = on_result
        self._fixed_size = chunk_size
        self.chunk_size = chunk_size
        self._chunk_seconds = chunk_seconds
        self._min_chunks_per_slot = min_chunks_per_slot
        self._in_flight_per_slot = in_flight_per_slot
        # future -> (first case, case count, whether it ran alone on the cluster)
        self.in_flight: dict[Any, tuple[int, int, bool]] = {}
        self._ready: dict[int, PackedCases] = {}
        self._tail_cases = 1
        # Chunks that were on a worker that died too often: they run one at a time, with
        # nothing else in flight, so a death while one runs is that chunk's own doing.
        self._suspects: collections.deque[tuple[int, int]] = collections.deque()
        self.next_start = 0
        self.emitted = 0
        self.last_progress = time.monotonic()

    # -- sending ------------------------------------------------------------------------------
    def _send(self, start: int, count: int, alone: bool = False) -> None:
        self.in_flight[self._submit(start, count)] = (start, count, alone)

    def top_up(self) -> None:
        if self._suspects:
            if not self.in_flight:
                self._send(*self._suspects.popleft(), alone=True)
            return
        max_in_flight = max(1, self._in_flight_per_slot * self.slots)
        balanced = max(1, self.total // (self._min_chunks_per_slot * self.slots))
        lookahead = 2 * max_in_flight * (self.chunk_size or balanced)
        while (self.next_start < self.total and len(self.in_flight) < max_in_flight
               and self.next_start - self.emitted < lookahead):
            remaining = self.total - self.next_start
            if self._fixed_size is not None:
                size = self._fixed_size
            else:
                # Small first chunks, the first of which measures the time per case: the
                # first results reach the store while later ones run.
                share = math.ceil(remaining / (TAIL_SHARES * max(1, self.slots)))
                ramp = RAMP_FIRST_CASES * (RAMP_GROWTH if self.next_start >= self.slots * RAMP_FIRST_CASES else 1)
                target = self.chunk_size if self.chunk_size is not None else min(balanced, ramp)
                size = max(1, min(target, max(share, self._tail_cases)))
                if remaining - size < self._tail_cases // 2:
                    size = remaining  # no chunk of a few cases at the very end
            count = min(size, remaining)
            self._send(self.next_start, count)
            self.next_start += count

    # -- collecting ---------------------------------------------------------------------------
    def collect(self, future: Any) -> None:
        """Takes a finished future's cases (or its failure) into the hand-on queue."""
        from distributed import KilledWorker

        start, count, alone = self.in_flight.pop(future)
        self.last_progress = time.monotonic()
        error: BaseException | None = None
        if future.status == "finished":
            try:
                outcome = self._fetch(future)
            except Exception as lost:
                # The chunk had finished, but its result lived on a worker that died
                # before it was fetched; the scheduler then gives up on it as it does on
                # a chunk whose worker died running it (KilledWorker). Both go the same
                # way: run again alone, split, or report the case that kills.
                error = lost
            else:
                future.release()
                if self.chunk_size is None and len(outcome.cases) and outcome.run_seconds > 0:
                    per_case = max(outcome.run_seconds / len(outcome.cases), 1e-6)
                    balanced = max(1, self.total // (self._min_chunks_per_slot * self.slots))
                    self.chunk_size = max(1, min(balanced, round(self._chunk_seconds / per_case)))
                    self._tail_cases = max(1, min(self.chunk_size, round(TAIL_SECONDS / per_case)))
                self._ready[start] = outcome.cases
                return
        if error is None:
            error = future.exception() if future.status == "error" else CancelledError(
                f"chunk {future.key} was cancelled ({future.status})")
        future.release()
        if not isinstance(error, KilledWorker):
            self._ready[start] = failed_cases(start, count, error)
        elif count == 1 and alone:
            self._ready[start] = killed_case(start, error)
        elif count == 1 or not alone:
            # It may have died beside the chunk that kills: run it again, alone.
            self._suspects.append((start, count))
        else:
            half = count // 2
            self._suspects.extendleft([(start + half, count - half), (start, half)])

    def collect_done(self) -> None:
        for future in [future for future in self.in_flight if future.done()]:
            self.collect(future)
        self.top_up()

    def _next_ready(self) -> int | None:
        if self._in_order:
            return self.emitted if self.emitted in self._ready else None
        return min(self._ready, default=None)

    def hand_on(self) -> None:
        """Hands on every case that is next in order (with ``in_order``, else every finished
        one, first cases first), in groups, topping up between groups."""
        while (start := self._next_ready()) is not None:
            packed = self._ready.pop(start)
            packed.start = start  # its cases are numbered by where the chunk was sent
            for first in range(0, len(packed), HAND_ON_GROUP):
                group: list[WireCase] = packed.cases(first, first + HAND_ON_GROUP)
                self.emitted += len(group)
                self._on_result(group)
                self.collect_done()

    def cancel(self) -> None:
        for future in self.in_flight:
            future.cancel()
        self.in_flight.clear()

    @property
    def finished(self) -> bool:
        return self.emitted >= self.total
