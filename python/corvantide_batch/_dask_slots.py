"""The simulator slots of one Dask worker process, kept between chunks.

A batch's chunks run here, on the worker. The slots (one ``NativeBatch`` with one
simulator each) live in a per-process pool keyed by the batch's slot settings, so
the simulator start (or a licence check-out) is paid once per worker process, not
once per chunk. The pool lives in this importable module, not in a user's
``__main__``: a cache defined there would be copied with every task and never hit.

``SlotsPlugin`` may start the slots as soon as a worker joins (in a thread, since
plugin hooks run on the worker's event loop) and closes every slot when the worker
exits.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import pathlib
import shutil
import tempfile
import threading
import time
import uuid
from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass
from typing import Any

from distributed import WorkerPlugin

from ._case_statuses import STARTUP_FAILED, TRANSPORT_FAILURE, status_text
from ._dask_wire import CaseInputs, PackedCases, pack_results

__all__ = ["SLOT_RESOURCE", "ChunkOutcome", "SlotSettings", "SlotsPlugin", "close_all_pools",
           "close_pool", "run_chunk"]

# The Dask worker resource that counts simulator slots (licences) per worker.
SLOT_RESOURCE = "corvantide_slots"

LEAVING_GRACE_SECONDS = 2.0


@dataclass(frozen=True)
class SlotSettings:
    """Everything a worker needs to build the batch's slots; also the key of its pool."""

    simulator: str
    netlist_path: str
    netlist_digest: str
    work_dir: str
    timeout_seconds: int = 60
    restart_attempts: int = 1
    keep_files: str = "none"
    worker_executable: str = ""
    recycle_after_cases: int = 20000
    # The vectors the simulators send (ngspice): None every one, else these names (see Batch's ``save``).
    vectors: tuple[str, ...] | None = None

    def key(self) -> str:
        text = "\n".join(f"{name}={value!r}" for name, value in sorted(asdict(self).items()))
        return hashlib.sha256(text.encode()).hexdigest()[:20]


@dataclass
class ChunkOutcome:
    """A chunk's cases, packed (see ``_dask_wire``), and how long the worker took
    (for choosing chunk sizes)."""

    start: int
    cases: PackedCases
    startup_seconds: float
    run_seconds: float
    worker_pid: int


class SlotsClosing(RuntimeError):
    """The worker is closing its slots: the chunk must run again elsewhere (Dask retries it)."""


class _SlotPool:
    """Up to ``capacity`` single-slot native batches of one set of slot settings, lent one per chunk."""

    def __init__(self, settings: SlotSettings) -> None:
        self.settings = settings
        self._condition = threading.Condition()
        self._free: list[Any] = []
        self._all: list[Any] = []
        self._creating = 0
        self._closed = False
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix=f"worker-{os.getpid()}-",
                                                     dir=_scratch_root(settings.work_dir)))

    def _make(self) -> Any:
        from ._native import NativeBatch

        slot_dir = self.scratch / f"slot-{uuid.uuid4().hex[:8]}"
        slot_dir.mkdir()
        native = NativeBatch(self.settings.simulator, self.settings.netlist_path, workers=1, work_dir=str(slot_dir),
                             timeout_seconds=self.settings.timeout_seconds,
                             restart_attempts=self.settings.restart_attempts, keep_files=self.settings.keep_files,
                             worker_executable=_worker_executable(self.settings),
                             recycle_after_cases=self.settings.recycle_after_cases,
                             vectors=list(self.settings.vectors) if self.settings.vectors is not None else None)
        try:
            native.start()
        except BaseException:
            native.close()
            raise
        return native

    def checkout(self, capacity: int) -> tuple[Any, float]:
        """A free slot (started now when fewer than ``capacity`` exist); and the seconds spent starting it."""
        with self._condition:
            while True:
                if self._closed:
                    raise SlotsClosing("the worker's simulator slots are closing")
                if self._free:
                    return self._free.pop(), 0.0
                if len(self._all) + self._creating < max(1, capacity):
                    self._creating += 1
                    break
                self._condition.wait(timeout=1.0)
        started = time.monotonic()
        try:
            native = self._make()
        except BaseException:
            with self._condition:
                self._creating -= 1
                self._condition.notify_all()
            raise
        with self._condition:
            self._creating -= 1
            self._all.append(native)
            closed = self._closed
        if closed:
            native.close()
            raise SlotsClosing("the worker's simulator slots are closing")
        return native, time.monotonic() - started

    @property
    def closed(self) -> bool:
        with self._condition:
            return self._closed

    def checkin(self, native: Any) -> None:
        with self._condition:
            if not self._closed:
                self._free.append(native)
                self._condition.notify_all()
                return
        self.discard(native)

    def discard(self, native: Any) -> None:
        """Closes a slot left in an unknown state (an exception mid-chunk) instead of lending it again."""
        with self._condition:
            if native in self._all:
                self._all.remove(native)
            last_after_close = self._closed and not self._all
            self._condition.notify_all()
        native.close()
        if last_after_close:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def size(self) -> int:
        """Slots this pool holds or is starting."""
        with self._condition:
            return len(self._all) + self._creating

    def has_free(self) -> bool:
        with self._condition:
            return bool(self._free)

    def close_one_idle(self) -> bool:
        """Closes one idle slot to make room for another pool's; False when none is idle."""
        with self._condition:
            if not self._free:
                return False
            native = self._free.pop()
            self._all.remove(native)
        with contextlib.suppress(Exception):
            native.close()
        return True

    def prestart(self, capacity: int) -> None:
        for _ in range(capacity):
            native, _seconds = self.checkout(capacity)
            self.checkin(native)

    def close(self) -> None:
        """Closes the idle slots now; a slot lent to a running chunk closes when it comes back
        (closing it under the chunk would end its cases as failures of their own)."""
        with self._condition:
            self._closed = True
            idle, self._free = self._free, []
            self._all = [native for native in self._all if native not in idle]
            lent = bool(self._all)
            self._condition.notify_all()
        for native in idle:
            with contextlib.suppress(Exception):
                native.close()
        if not lent:
            shutil.rmtree(self.scratch, ignore_errors=True)


def _worker_executable(settings: SlotSettings) -> str:
    """The client's ngspice worker program where this machine has it at the same path, else
    the one installed on this machine (or named by the environment)."""
    if settings.simulator != "ngspice" or os.path.isfile(settings.worker_executable):
        return settings.worker_executable
    from ._worker_program import worker_executable as installed_worker

    return installed_worker()


_pools_lock = threading.Lock()
_pools: dict[str, _SlotPool] = {}


def _scratch_root(work_dir: str) -> str:
    try:
        root = pathlib.Path(work_dir) / "dask-workers"
        root.mkdir(parents=True, exist_ok=True)
        return str(root)
    except OSError:
        return tempfile.gettempdir()


def _pool_for(settings: SlotSettings) -> _SlotPool:
    key = settings.key()
    with _pools_lock:
        pool = _pools.get(key)
        if pool is None:
            pool = _pools[key] = _SlotPool(settings)
        return pool


def _make_room(wanted: _SlotPool, capacity: int) -> None:
    """Closes idle slots of other slot settings while this process holds ``capacity``
    slots or more and ``wanted`` has none free: the worker's slot count (its licences)
    holds across batches, not per batch. Dask runs at most ``capacity`` chunks here at
    once, so the slots of other settings that are lent are fewer than that, and closing
    the idle ones always makes room."""
    if wanted.has_free():
        return
    with _pools_lock:
        others = [pool for pool in _pools.values() if pool is not wanted]
    held = wanted.size() + sum(pool.size() for pool in others)
    for pool in others:
        while held >= capacity and pool.close_one_idle():
            held -= 1
        if held < capacity:
            return


def close_pool(settings: SlotSettings) -> None:
    """Closes the slots of one set of slot settings in this process."""
    with _pools_lock:
        pool = _pools.pop(settings.key(), None)
    if pool is not None:
        pool.close()


def close_all_pools() -> None:
    """Closes every slot of this process (worker exit)."""
    with _pools_lock:
        pools = list(_pools.values())
        _pools.clear()
    for pool in pools:
        pool.close()


def _worker_capacity() -> int:
    """Chunks this worker may run at once: its slot resource when declared, else its threads."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except ValueError:
        return 1
    declared = worker.state.total_resources.get(SLOT_RESOURCE)
    return max(1, int(declared if declared else worker.state.nthreads))


def _worker_leaving(grace_seconds: float) -> bool:
    """Whether this Dask worker is closing, looked at for up to ``grace_seconds`` (a
    signal to the worker and to its simulators arrive at about the same time)."""
    try:
        from distributed import get_worker
        from distributed.core import Status

        worker = get_worker()
    except (ImportError, ValueError):
        return False
    deadline = time.monotonic() + grace_seconds
    while True:
        if worker.status in (Status.closing, Status.closing_gracefully, Status.closed, Status.failed):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def _publish_case_folder(source: str, cases_dir: pathlib.Path, index: int) -> str:
    """Moves a kept case folder to ``cases_dir/<index>`` in one rename; a rerun of the
    case that finds the folder there already keeps the first one."""
    final = cases_dir / str(index)
    if final.exists():
        shutil.rmtree(source, ignore_errors=True)
        return str(final)
    cases_dir.mkdir(parents=True, exist_ok=True)
    staging = cases_dir / f".{index}.{uuid.uuid4().hex[:8]}.partial"
    shutil.move(source, staging)
    try:
        os.rename(staging, final)
    except OSError:
        # Another run of the same case won the rename: its folder stays.
        shutil.rmtree(staging, ignore_errors=True)
    return str(final)


def _check_netlist(settings: SlotSettings) -> str:
    """An error text when this worker sees another netlist than the client did, else ""."""
    from .resume import NetlistFileError, netlist_digest

    if not os.path.isfile(settings.netlist_path):
        return (f"netlist {settings.netlist_path} not found on Dask worker {os.uname().nodename}: "
                "the workers need the netlist at the same path (a shared file system)")
    try:
        seen = netlist_digest(settings.netlist_path, settings.simulator)
    except NetlistFileError as error:
        return f"on Dask worker {os.uname().nodename}: {error}"
    if seen != settings.netlist_digest:
        return (f"netlist {settings.netlist_path} (or a file it includes) on Dask worker "
                f"{os.uname().nodename} differs from the client's")
    return ""


_checked: dict[str, str] = {}


def _netlist_problem(settings: SlotSettings) -> str:
    """``_check_netlist`` once per slot settings and process."""
    key = settings.key()
    with _pools_lock:
        known = _checked.get(key)
    if known is None:
        known = _check_netlist(settings)
        if not known:  # a problem is looked at again next time: the file system may catch up
            with _pools_lock:
                _checked[key] = known
    return known


def _failed_chunk(start: int, count: int, status: int, status_text: str, message: str) -> ChunkOutcome:
    return ChunkOutcome(start=start, cases=PackedCases.uniform(start, count, status, status_text, message),
                        startup_seconds=0.0, run_seconds=0.0, worker_pid=os.getpid())


def run_chunk(settings: SlotSettings, start: int, cases: CaseInputs | Sequence[Mapping[str, float]],
              cases_dir: str = "", wait_step_seconds: float = 1.0) -> ChunkOutcome:
    """Runs the cases ``start .. start+len(cases)-1`` of a batch on one of this worker's slots.

    With ``keep_files``, a kept case folder moves to ``cases_dir/<index>``.

    A case that fails is a status in the outcome. A slot that cannot start makes
    every case of the chunk ``startup_failed`` (the simulator is the reason, so a
    retry elsewhere would not help); any other error, and the worker closing its slots
    under the chunk, is raised, so Dask runs the chunk again.
    """
    case_dicts = cases.dicts() if isinstance(cases, CaseInputs) else [dict(case) for case in cases]
    problem = _netlist_problem(settings)
    if problem:
        return _failed_chunk(start, len(cases), STARTUP_FAILED, status_text(STARTUP_FAILED), problem)
    pool = _pool_for(settings)
    capacity = _worker_capacity()
    _make_room(pool, capacity)
    try:
        native, startup_seconds = pool.checkout(capacity)
    except SlotsClosing:
        raise
    except RuntimeError as error:
        return _failed_chunk(start, len(cases), STARTUP_FAILED, status_text(STARTUP_FAILED), str(error))
    began = time.monotonic()
    try:
        native.submit(case_dicts)
        # The native results stay as they are until the chunk is packed, column by column.
        finished: dict[int, Any] = {}
        while len(finished) < len(cases):
            # Woken once the chunk's cases are all there (or each wait step, to see that the
            # runner still runs), not per case: the worker's event loop keeps the interpreter.
            for result in native.wait(wait_step_seconds, len(cases) - len(finished)):
                finished.setdefault(result.index, result)
            if not native.running and len(finished) < len(cases):
                for result in native.wait(0.0):
                    finished.setdefault(result.index, result)
                if len(finished) < len(cases):
                    raise RuntimeError(f"native batch ended with {len(finished)} of {len(cases)} cases")
    except BaseException:
        pool.discard(native)
        raise
    pool.checkin(native)
    lost_simulator = any(result.status == TRANSPORT_FAILURE for result in finished.values())
    if pool.closed or (lost_simulator and _worker_leaving(LEAVING_GRACE_SECONDS)):
        # The worker is shutting down (a cancelled job signals every process of it, the
        # simulators too): cases that ended with it did not fail of themselves, so the
        # chunk runs again elsewhere.
        raise SlotsClosing(f"the Dask worker left during cases {start}..{start + len(cases) - 1}")
    run_seconds = time.monotonic() - began
    ordered = [finished[offset] for offset in range(len(cases))]
    work_dirs: dict[int, str] = {}
    if settings.keep_files != "none" and cases_dir:
        for offset, result in enumerate(ordered):
            if result.work_dir:
                work_dirs[offset] = _publish_case_folder(result.work_dir, pathlib.Path(cases_dir), start + offset)
    return ChunkOutcome(start=start, cases=pack_results(start, ordered, work_dirs), startup_seconds=startup_seconds,
                        run_seconds=run_seconds, worker_pid=os.getpid())


class SlotsPlugin(WorkerPlugin):
    """Starts a batch's slots when a worker joins (with ``prestart``) and closes them at worker exit.

    With ``slots_per_worker`` it also declares that many ``corvantide_slots`` on the worker.
    """

    def __init__(self, settings: SlotSettings, slots_per_worker: int | None = None, prestart: bool = True) -> None:
        self.settings = settings
        self.slots_per_worker = slots_per_worker
        self.prestart = prestart
        self.name = f"corvantide-slots-{settings.key()}"

    async def setup(self, worker: Any) -> None:
        if self.slots_per_worker is not None:
            await worker.set_resources(**{SLOT_RESOURCE: self.slots_per_worker})
        if not self.prestart:
            return
        settings = self.settings
        capacity = self.slots_per_worker or int(worker.state.total_resources.get(SLOT_RESOURCE)
                                                or worker.state.nthreads)

        def prestart() -> None:
            # A slot that cannot start is reported by the first chunk that needs it.
            with contextlib.suppress(Exception):
                if not _netlist_problem(settings):
                    pool = _pool_for(settings)
                    _make_room(pool, capacity)
                    pool.prestart(capacity)

        threading.Thread(target=prestart, name="corvantide-slot-start", daemon=True).start()

    def teardown(self, worker: Any) -> None:
        close_pool(self.settings)
