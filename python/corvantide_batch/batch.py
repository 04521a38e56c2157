"""A batch of one netlist: its cases run on long-lived simulator workers,
stored as they finish, stoppable with Ctrl-C, and resumable.

``Batch.run`` checks every case against the netlist's own parameters before
anything starts, opens the batch's store, skips the cases that already
succeeded there (resume), hands the rest to the compiled runner and waits
for them on the calling thread in short steps. Finished cases are committed
to the store within 50 ms of their arrival (one transaction for all that
arrived in that time) and counted on the progress bar. The cases go to the
runner in windows of about a second of work, the next one once the runner
has handed over the last case of this one, whose last cases are then stored
while the next runs; so a store slower than the simulators slows the batch
down instead of piling results up in memory. The first window of a long list is
its first quarter (at most 20,000 cases), handed over before the seeds and
keys of the rest are made, so that the workers run meanwhile.

Ctrl-C: while ``run`` waits on the main thread, SIGINT only sets a flag
that the loop reads between waits and commits (at most 50 ms apart), so a
case that has finished is never lost half-committed. The runner is then
cancelled (no further case starts, running simulators are killed and
reaped), whatever it still delivers is stored, and ``KeyboardInterrupt`` is
raised. A second Ctrl-C during that raises at once. On another thread, or
with a SIGINT handler of the caller's own, the handler is left alone and a
KeyboardInterrupt raised in the loop takes the same way out.

The store is always used, so that results are durable: ``store=None`` means
``<work_dir>/<netlist stem>.sqlite``. The runner's own folders (and the case
folders that ``keep_files`` keeps) are under ``<work_dir>/<netlist stem>/``.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import signal
import threading
import time
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from types import FrameType
from typing import TYPE_CHECKING, Any, Literal, Protocol

from . import _native
from ._worker_program import worker_executable as _worker_executable
from .case_keys import case_seeds, native_case
from .case_records import keep_vectors
from .cases import Cases, check_cases
from .progress import Progress
from .results import BatchResults, CaseResult
from .resume import case_keys, netlist_digest, netlist_files
from .store import Store, StoreError

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Batch", "BatchRun"]

SIMULATORS = ("ngspice", "spectre")
KEEP_FILES = ("none", "failed", "all")
WAIT_STEP_SECONDS = 0.05
COMMIT_GROUP = 256
COMMIT_SECONDS = 0.05
WINDOW_SECONDS = 1.0
WINDOW_CASES_PER_SLOT = 64
# The runner takes a window only once it has handed over the one before, so its
# slots wait for every moment the host spends storing at a window's end: in the
# last WINDOW_END_SECONDS of a window (by its rate so far) the host only collects.
WINDOW_END_SECONDS = 0.15
# The first cases of a long list run while the rest is seeded and keyed: a
# quarter of the list (preparing a case costs the host a tenth or more of
# what a small case costs a worker), at most this many.
HEAD_SHARE = 4
HEAD_CASES_MOST = 20000


class RemoteRunner(Protocol):
    """Runs a batch's cases on a cluster's workers (``corvantide_batch.dask.run_on_dask``)."""

    def __call__(self, batch: Batch, cases: Cases, *, client: Any, resume: bool,
                 progress: bool | None) -> BatchResults: ...


# What Batch.run(client=...) calls. The batch knows of clusters only this call point; the
# package sets it (corvantide_batch/__init__.py), so that this module imports nothing above it.
remote_runner: RemoteRunner | None = None


def _read_netlist(netlist_path: pathlib.Path, simulator: str) -> _native.NetlistFiles:
    """The netlist and the files it names, read once for the runner too; ValueError naming
    the netlist when it holds nothing to simulate (no line but blanks, comments, ``.end``
    and, for ngspice, the title line); NetlistFileError when it or a file it names is no
    regular file or larger than the include limit. A netlist that cannot be opened is left
    to the runner, which says why."""
    files = netlist_files(netlist_path, simulator)
    if files.empty:
        raise ValueError(f"the netlist {netlist_path} is empty: it holds no element, model or analysis")
    return files


class Batch:
    """Runs cases of one netlist on ``workers`` simulator processes.

    ``simulator``: "ngspice" (persistent ngspice workers) or "spectre".
    ``store``: the SQLite file of results (see ``corvantide_batch.store``).
    ``keep_files``: "none" (a case leaves no files), "failed" (the folders of
    failed cases stay, with their logs) or "all". ``timeout_seconds``: the
    limit for one case. ``restart_attempts``: how often a slot restarts a
    simulator that died. ``progress``: None shows a bar for batches that run
    longer than a second, False never, True always after that second.
    ``store_vectors``: False keeps only the scalars (``.meas`` results and other
    one-point vectors) of each case, for batches where the waveforms are not
    needed afterwards: a store of a million AC cases holds tens of gigabytes
    of vectors otherwise. ``save``: the names of the vectors to keep (as
    ``CaseResult.vectors`` names them; "v(out)" and "out" are one, in any
    case), with each plot's scale when one of its vectors is kept, and every
    scalar; None keeps every vector. On ngspice the workers send only those,
    after the netlist's own ``.save`` lines have chosen what ngspice keeps.
    """

    def __init__(self, netlist: str | os.PathLike[str], *,
                 simulator: Literal["ngspice", "spectre"] = "ngspice", workers: int = 1,
                 store: str | os.PathLike[str] | None = None,
                 keep_files: Literal["none", "failed", "all"] = "none", timeout_seconds: int = 60,
                 restart_attempts: int = 1, work_dir: str | os.PathLike[str] = "local/runtime/batches",
                 progress: bool | None = None, store_vectors: bool = True,
                 save: Sequence[str] | None = None) -> None:
        if simulator not in SIMULATORS:
            raise ValueError(f"unsupported simulator: {simulator}; use one of: {', '.join(SIMULATORS)}")
        if keep_files not in KEEP_FILES:
            raise ValueError(f"unsupported keep_files: {keep_files}; use one of: {', '.join(KEEP_FILES)}")
        self.netlist_path = pathlib.Path(netlist).absolute()
        files = _read_netlist(self.netlist_path, simulator)
        self.simulator = simulator
        self.keep_files = keep_files
        self.work_dir = pathlib.Path(work_dir).absolute()
        self.store_path = (pathlib.Path(store).absolute() if store is not None
                           else self.work_dir / f"{self.netlist_path.stem}.sqlite")
        self.progress = progress
        self.store_vectors = store_vectors
        if isinstance(save, str):
            raise TypeError("save is a list of vector names, e.g. save=['out']")
        self.save: list[str] | None = [str(name) for name in save] if save is not None else None
        # What the workers send: nothing but scalars when no vector is stored.
        self.vector_selection: list[str] | None = [] if not store_vectors else self.save
        # The runner's settings, for running the same batch elsewhere (corvantide_batch.dask).
        self.workers = workers
        self.timeout_seconds = timeout_seconds
        self.restart_attempts = restart_attempts
        self.worker_executable = _worker_executable() if simulator == "ngspice" else ""
        self.runner_dir = self.work_dir / self.netlist_path.stem
        self._native = _native.NativeBatch(
            simulator, str(self.netlist_path), workers=workers, work_dir=str(self.runner_dir),
            timeout_seconds=timeout_seconds, restart_attempts=restart_attempts, keep_files=keep_files,
            worker_executable=self.worker_executable,
            vectors=self.vector_selection if simulator == "ngspice" else None, netlist_files=files)
        self._started = False
        self._store: Store | None = None

    @property
    def parameters(self) -> dict[str, str]:
        """The netlist's top-level parameters and their defaults as written, in netlist order."""
        return dict(self._native.parameters)

    @property
    def seed_options(self) -> list[str]:
        """The netlist's own ``.option seed`` statements (in it or a file it
        includes), as "PATH line N": a run that gives no seed keeps them, one
        that gives seeds replaces them, with a warning."""
        return list(self._native.seed_options)

    def check_cases(self, cases: Iterable[Mapping[str, Any]]) -> None:
        """Raises ValueError (TypeError for a value of the wrong kind) for the
        first case the netlist does not take, in one line that says what to
        change; ``run`` checks every case so before it starts, and refuses the
        whole list, storing nothing, for one that is refused."""
        listed = list(cases)
        check_cases(listed, self.parameters, self._native.refused_keys)
        # What only the netlist's reading knows: a section key without its '.lib' line.
        self._native.check([native_case(case) for case in listed])

    @property
    def simulator_version(self) -> str:
        """The simulator's version ("ngspice-39"); "" before the first run or when unknown."""
        return str(self._native.simulator_version)

    @property
    def native(self) -> Any:
        """The compiled runner (``corvantide_batch._native.NativeBatch``)."""
        return self._native

    def start(self) -> None:
        """Starts every worker (``run`` does it when needed); RuntimeError when one cannot start."""
        if not self._started:
            self._native.start()
            self._started = True

    @property
    def store(self) -> Store:
        """The batch's store, opened (and created) on first use and held until
        ``close``: a store has one writer at a time, so a second batch on it is
        refused with a ``StoreError`` while this one has it open."""
        if self._store is None or self._store.closed:
            self._store = Store(self.store_path)
        return self._store

    def run(self, cases: Iterable[Mapping[str, Any]], *, resume: bool = True,
            progress: bool | None = None, client: Client | None = None,
            seed: int | None = None) -> BatchResults:
        """Runs the cases; returns every case's result in case order.

        On ngspice every case has a seed for the simulator's random numbers
        (its ``seed`` key, else one made by ``case_keys.case_seed`` from
        ``seed``, which defaults to the seed the cases were drawn with, else 0), so
        that a statistical model draws the same for the same case wherever and
        whenever it runs.

        With ``resume``, a case whose key (``corvantide_batch.resume``) has a
        successful row in the store is not run again; its result is read
        from the store. ``client``: a ``dask.distributed.Client`` to run the
        cases on its workers instead of here (``corvantide_batch.dask``).
        """
        listed = cases if isinstance(cases, Cases) else list(cases)
        if client is not None:
            self.check_cases(listed)
            cases = Cases.of(listed)
            if self.simulator == "ngspice":
                cases = self._seeded(cases, seed)
            if remote_runner is None:
                raise NotImplementedError("running on a Dask client needs corvantide_batch.dask")
            return remote_runner(self, cases, client=client, resume=resume, progress=progress)
        # The workers start on the first cases of a long list while the rest are checked,
        # seeded and keyed; the rest start only once every case has passed the check.
        head = self._head_count(len(listed))
        self.check_cases(listed[:head] if head else listed)
        # The included files are read (and a FIFO or device among them refused) before a worker starts.
        digest = netlist_digest(self.netlist_path, self.simulator)
        self.start()
        head_keys, head_began = self._start_head(listed, head, seed, digest, resume)
        try:
            if head:
                self.check_cases(listed)
            cases = Cases.of(listed)
            if self.simulator == "ngspice":
                cases = self._seeded(cases, seed)
            batch_run = BatchRun(self, cases, resume=resume, digest=digest)
            if batch_run.to_run_keys[:len(head_keys)] != head_keys:
                raise RuntimeError("the first cases were handed out under other keys than the whole list gives")
        except BaseException:
            if head_keys:
                self._native.cancel()
                self._native.wait(0.0)
            raise
        shown = self.progress if progress is None else progress
        with Progress(len(cases), enabled=shown is not False, done=batch_run.skipped) as bar:
            batch_run.progress = bar
            self._wait_for(batch_run, len(head_keys), head_began)
        return batch_run.results()

    def _minimum_window(self) -> int:
        """The fewest cases a window hands the runner (WINDOW_CASES_PER_SLOT per slot)."""
        return WINDOW_CASES_PER_SLOT * max(1, int(self.workers))

    def _head_count(self, count: int) -> int:
        """How many first cases of a list of ``count`` run while the rest is
        prepared (``_start_head``): none for a list of a window or two."""
        minimum_window = self._minimum_window()
        if count < 2 * minimum_window:
            return 0
        return min(max(minimum_window, count // HEAD_SHARE), HEAD_CASES_MOST)

    def _start_head(self, cases: Sequence[Mapping[str, Any]], count: int, seed: int | None, digest: str,
                    resume: bool) -> tuple[list[str], float]:
        """Hands the runner the first ``count`` cases (checked already), seeded
        and keyed as the whole list will be (a case's seed and key depend on the
        cases before it only), so that the workers run while the rest is
        prepared; returns the keys handed out, the first entries of the whole
        list's ``to_run_keys``, and when."""
        if not count:
            return [], 0.0
        head = Cases(cases[:count], meta=getattr(cases, "meta", None))
        if self.simulator == "ngspice":
            head = self._seeded(head, seed, decided_by=cases)
        keys = case_keys(digest, self.simulator, self.simulator_version, head)
        # A store not made yet holds nothing to resume, and is made only once every case has passed.
        stored = self._store is not None or self.store_path.exists()
        done = self.store.succeeded_keys(keys) if resume and stored else set()
        head_keys: list[str] = []
        seen: set[str] = set()
        to_run = []
        for case, key in zip(head, keys):
            if key in done or key in seen:
                continue  # each distinct key runs once, as BatchRun has it
            seen.add(key)
            head_keys.append(key)
            to_run.append(native_case(case))
        if to_run:
            self._native.submit(to_run)
        return head_keys, time.monotonic()

    def _seeded(self, cases: Cases, seed: int | None, decided_by: Sequence[Mapping[str, Any]] | None = None) -> Cases:
        """The cases with their seeds (see ``run``). A netlist with a seed of its
        own keeps it when the run gives none (no ``seed=``, no seed keys, cases not
        drawn with a seed), so that it draws as ``ngspice -b`` of the netlist does;
        seeds that are given replace it, with a warning naming its lines.
        ``decided_by``: the whole list, when ``cases`` are its first ones (which
        get the same seeds, and no warning)."""
        own = self.seed_options
        whole = cases if decided_by is None else decided_by
        meta = getattr(whole, "meta", None) or {}
        if (own and seed is None and not isinstance(meta.get("seed"), int)
                and not any(isinstance(case, Mapping) and "seed" in case for case in whole)):
            return cases
        if own and decided_by is None:
            warnings.warn(f"{', '.join(own)}: sets '.option seed', which would give every case the same draw; "
                          "each case's own seed (the seed key, or one made from the batch's seed) replaces it",
                          UserWarning, stacklevel=3)
        return _seeded(cases, seed)

    def _wait_for(self, batch_run: BatchRun, submitted: int = 0, submitted_at: float = 0.0) -> None:
        """Runs ``batch_run.to_run`` in windows and stores every case as it comes.

        A window is about a second of work (at least WINDOW_CASES_PER_SLOT cases
        per slot, so that slots idle only briefly at its end); the next one
        starts once the runner has handed over the last case, and the cases of
        the one before still to be stored are stored while it runs (near a
        window's end the host only collects, so that the slots do not wait for
        a commit before the next window reaches them). So a store
        that is slower than the simulators slows the batch down instead of
        piling results up in memory, and a Ctrl-C never waits for more than
        about a window's results to be stored.
        ``submitted``: the first cases of ``to_run`` that the runner has already
        (``_start_head``), since ``submitted_at``.
        """
        native = self._native
        to_run = batch_run.to_run
        if not to_run:
            return
        slots = max(1, int(self.workers))
        minimum_window = self._minimum_window()
        # Cases received but not yet in the store; they belong to the current window,
        # to_run[start:end]. They are committed once COMMIT_SECONDS have passed since the
        # last commit (one transaction costs about a millisecond, so cases that finish
        # a few hundred microseconds apart share one), in groups of at most COMMIT_GROUP,
        # with a look for Ctrl-C between groups.
        pending: list[Any] = []
        # The next window, to_run[prepared[0]:prepared[1]], converted and checked while
        # this one runs, so that the slots do not wait for that at the boundary.
        prepared: tuple[int, int, Any] | None = None

        def window_end(at: int, rate: float) -> int:
            size = max(minimum_window, int(rate * WINDOW_SECONDS))
            if len(to_run) - at - size < size // 4:
                size = len(to_run) - at  # no short window of its own for the last few
            return min(len(to_run), at + size)

        start = delivered = idle = 0
        pending_start = 0  # the window that the pending cases belong to
        end = submitted
        window_began = last_commit = time.monotonic()
        if submitted:
            window_began = submitted_at
        with _sigint_as_flag() as interrupted:
            try:
                while True:
                    if interrupted.is_set():
                        raise KeyboardInterrupt
                    now = time.monotonic()
                    window_done = delivered == end - start
                    remaining = end - start - delivered
                    rate = delivered / max(now - window_began, 1e-3)
                    near_end = remaining <= max(2 * slots, int(rate * WINDOW_END_SECONDS))
                    # Near the end of a window with a next one the host only collects; near the end of
                    # the last one it stores each case as it comes, so that little is left to store
                    # once the last case is in.
                    window_ending = end < len(to_run) and near_end
                    run_ending = end == len(to_run) and near_end
                    if window_done and end < len(to_run):
                        # The next window goes to the runner before the last cases of this one
                        # are stored, so that the workers do not wait for the store.
                        if prepared is not None and prepared[0] == end:
                            following, window = prepared[1], prepared[2]
                        else:
                            following = window_end(end, rate if end > 0 else 0.0)
                            window = to_run[end:following]
                        prepared = None
                        pending_start = start
                        start, end, delivered, window_began = end, following, 0, now
                        native.submit(window)
                        while pending:
                            batch_run.record(pending[:COMMIT_GROUP], pending_start)
                            del pending[:COMMIT_GROUP]
                        pending_start = start
                        last_commit = now
                        continue
                    if pending and (window_done or run_ending or not window_ending and (
                            len(pending) >= COMMIT_GROUP or now - last_commit >= COMMIT_SECONDS)):
                        batch_run.record(pending[:COMMIT_GROUP], start)
                        del pending[:COMMIT_GROUP]
                        last_commit = now
                        continue
                    if window_done:
                        break
                    if prepared is None and end < len(to_run) and delivered >= max(2 * slots, (end - start) // 4):
                        following = window_end(end, rate)
                        prepared = (end, following, native.prepare(to_run[end:following]))
                        continue
                    step = WAIT_STEP_SECONDS
                    if pending and not window_ending:
                        step = max(0.0, COMMIT_SECONDS - (now - last_commit))
                    # Woken once a commit group (or the rest of the window) is there, not per case.
                    wanted = remaining if window_ending else 1 if run_ending else max(
                        1, min(COMMIT_GROUP - len(pending), remaining))
                    received = native.wait(min(step, WAIT_STEP_SECONDS), wanted)
                    pending.extend(received)
                    delivered += len(received)
                    idle = 0 if received or native.running or delivered == end - start else idle + 1
                    if idle > 2:
                        raise RuntimeError(f"the batch runner stopped with {end - start - delivered} cases"
                                           " not delivered")
            except BaseException as error:
                # Stop the simulators first, then keep every case that finished before the stop
                # (unless the store is what failed: then it takes no more), each with the
                # window it belongs to.
                native.cancel()
                late = native.wait(0.0)
                if not isinstance(error, StoreError):
                    for group, group_start in ((pending, pending_start), (late, start)):
                        while group:
                            batch_run.record(group[:COMMIT_GROUP], group_start)
                            del group[:COMMIT_GROUP]
                raise

    def close(self) -> None:
        """Stops every worker and closes the store; idempotent."""
        self._native.close()
        if self._store is not None:
            self._store.close()

    def __enter__(self) -> Batch:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<Batch {self.netlist_path.name} on {self.simulator}, store {self.store_path}>"


class BatchRun:
    """One ``run``: the cases' keys, which ones run, and their recording.

    Also the building block for running the same cases elsewhere (Dask):
    ``to_run`` are the cases to compute (each distinct key once; index i of
    that list is ``to_run_keys[i]``), ``record`` stores finished ones
    (objects with the fields of ``_native.NativeCaseResult``, ``index`` into
    ``to_run``) and forgets them, ``results`` gives the answer in case order
    from the store. ``digest``: the netlist's ``netlist_digest`` when the
    caller has it already. Raises ``resume.NetlistFileError`` for an included
    file that is no regular file or too large.
    """

    def __init__(self, batch: Batch, cases: Cases, *, resume: bool, digest: str | None = None) -> None:
        self.batch = batch
        self.cases = cases
        self.progress: Progress | None = None
        self.digest = digest if digest is not None else netlist_digest(batch.netlist_path, batch.simulator)
        version = batch.simulator_version
        self.keys = case_keys(self.digest, batch.simulator, version, cases)
        self.store = batch.store
        done = self.store.succeeded_keys(self.keys) if resume else set()
        self.positions: dict[str, list[int]] = {}
        for position, key in enumerate(self.keys):
            if key not in done:
                self.positions.setdefault(key, []).append(position)
        self.to_run_keys = list(self.positions)
        # As the compiled batch takes them: every value a float, sections in their keys.
        self.to_run = [native_case(cases[self.positions[key][0]]) for key in self.to_run_keys]
        self.skipped = len(cases) - sum(len(p) for p in self.positions.values())
        self.batch_id = self.store.begin_batch(
            netlist_path=str(batch.netlist_path), netlist_sha256=self.digest, simulator=batch.simulator,
            simulator_version=version, meta=cases.meta, keys=self.keys, corners=cases.corners)

    def record(self, finished: Sequence[Any], offset: int = 0) -> None:
        """Commits finished cases to the store in one transaction and counts them;
        each one's ``index`` plus ``offset`` is its position in ``to_run``.
        The store reads the runner's results as they are: a ``CaseResult`` is
        made only for a simulator whose vectors are chosen here."""
        if not finished:
            return
        to_run_keys = self.to_run_keys
        keys = [to_run_keys[offset + int(native.index)] for native in finished]
        positions = [self.positions[key][0] for key in keys]
        selection = self.batch.vector_selection if self.batch.simulator != "ngspice" else None
        if selection is None:  # the ngspice workers choose themselves
            cases = self.cases
            self.store.commit_finished(self.batch_id, finished, keys, positions,
                                       [cases[position] for position in positions],
                                       vectors=self.batch.store_vectors)
        else:
            corners = self.cases.corners
            self.store.commit(self.batch_id, [
                keep_vectors(CaseResult.from_native(native, position, self.cases[position], key,
                                                    corners[position] if corners is not None else None), selection)
                for native, key, position in zip(finished, keys, positions)], vectors=self.batch.store_vectors)
        if self.progress is not None:
            self.progress.update(len(finished), sum(native.status != 0 for native in finished))

    def results(self) -> BatchResults:
        """Every case in case order, read from the store (computed now or earlier)."""
        self.store.finish_batch()
        return BatchResults(self.store, self.batch_id)


def _seeded(cases: Cases, seed: int | None) -> Cases:
    """The cases, each with its seed (see ``Batch.run``)."""
    if all("seed" in case for case in cases):
        return cases
    meta_seed = cases.meta.get("seed")
    batch_seed = int(seed) if seed is not None else int(meta_seed) if isinstance(meta_seed, int) else 0
    unseeded = [case for case in cases if "seed" not in case]
    seeds = iter(case_seeds(batch_seed, unseeded))
    seeded = Cases((), meta=cases.meta)
    seeded.extend([case if "seed" in case else {**case, "seed": next(seeds)} for case in cases])
    seeded.corners = cases.corners
    return seeded


@contextlib.contextmanager
def _sigint_as_flag() -> Iterator[threading.Event]:
    """While active on the main thread with Python's default SIGINT handler,
    the first Ctrl-C sets the returned flag instead of raising anywhere; a
    second one raises KeyboardInterrupt at once."""
    flag = threading.Event()
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield flag
        return

    def on_sigint(signum: int, frame: FrameType | None) -> None:
        if flag.is_set():
            raise KeyboardInterrupt
        flag.set()

    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        yield flag
    finally:
        signal.signal(signal.SIGINT, previous)
