"""A batch on a Dask cluster: chunks of cases on long-lived simulator slots per worker.

``Batch.run(cases, client=client)`` comes here. The cases go out in chunks (one
Dask task per chunk, since a task costs milliseconds of scheduling): the first,
small chunks measure the time per case, and the others are about ``chunk_seconds``
of work each, with at least ``min_chunks_per_slot`` chunks per slot; toward the end
they shrink again, so the workers finish together. At most about twice as many
chunks as there are slots are in flight; each result is read, handed on in case
order, and released, so a million cases never become a million futures on the client.
A chunk travels packed both ways (``_dask_wire``): its cases' values in one array out,
its results as columns and one buffer per dtype back, unpacked a group at a time.

Faults: a case that fails is a status. A chunk whose code raises is retried by Dask
(``retries``); a lost worker's chunks are rerun by the scheduler. A chunk that keeps
killing its workers (``KilledWorker``) is run again alone on the cluster (nothing
else in flight, so a death is its own doing) and split in halves until the one case
that kills them is alone; that case is reported as ``transport_failure`` with a
message saying so, and every other case runs. Each case is handed on exactly once.

Licences: when the workers declare the resource ``corvantide_slots`` (``dask worker
--resources corvantide_slots=2``; in jobqueue.yaml ``worker-extra-args``), or when
``slots_per_worker`` is given, each chunk takes one unit of it, so a worker runs at
most that many chunks, and so that many simulators, at once. A finished batch closes
its slots on every worker; a worker that needs a slot for other settings closes idle
slots of earlier ones first, so it never holds more simulators than it has slots.

A scheduler lost mid-batch ends the run with ``SchedulerLost``, one line naming it:
the cases finished before are in the store, and the same run resumes from them.
"""

from __future__ import annotations

import contextlib
import logging
import os
import time
import uuid
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ._dask_chunks import ChunkDispatcher
from ._dask_slots import SLOT_RESOURCE, SlotSettings, SlotsPlugin, close_pool, run_chunk
from ._dask_wire import CaseInputs, WireCase

if TYPE_CHECKING:
    from .batch import Batch
    from .cases import Cases
    from .results import BatchResults

__all__ = ["SLOT_RESOURCE", "DaskOptions", "SchedulerLost", "SlotSettings", "WireCase", "check_scheduler_address",
           "client_from_options", "jobqueue_scheduler_options", "slot_settings", "run_cases", "run_on_dask"]

# How often the client looks for workers that joined (adaptive clusters).
WORKER_LOOK_SECONDS = 2.0


@dataclass(frozen=True)
class DaskOptions:
    """How a batch is cut and sent to a Dask cluster.

    ``slots_per_worker``: simulators per Dask worker (licences); None takes the
    workers' ``corvantide_slots`` resource when they declare it, else their threads.
    ``chunk_seconds``: target work per chunk. ``chunk_size``: a fixed chunk size
    instead of the measured one. ``retries``: Dask retries of a chunk whose code raised.
    ``idle_timeout_seconds``: give up when no chunk finished for this long (no
    workers ever came, say); the cases handed on so far are kept. ``fetch_direct``:
    fetch a finished chunk from its worker instead of through the scheduler (one
    copy and one hop less for megabytes of vectors); False for a client that reaches
    only the scheduler. A client made with ``direct_to_workers=False`` is honoured.
    """

    slots_per_worker: int | None = None
    chunk_seconds: float = 2.0
    chunk_size: int | None = None
    min_chunks_per_slot: int = 2
    in_flight_per_slot: int = 2
    retries: int = 2
    idle_timeout_seconds: float = 600.0
    prestart: bool = True
    fetch_direct: bool = True


def slot_settings(netlist_path: str | os.PathLike[str], *, simulator: str = "ngspice", work_dir: str,
              timeout_seconds: int = 60, restart_attempts: int = 1, keep_files: str = "none",
              worker_executable: str = "", recycle_after_cases: int = 20000,
              vectors: Sequence[str] | None = None) -> SlotSettings:
    """The slot settings of a batch, with the digest of its netlist and includes. ``vectors``:
    the names of the only vectors the (ngspice) simulators send, None for every one."""
    from .resume import netlist_digest

    path = os.path.abspath(os.fspath(netlist_path))
    return SlotSettings(simulator=simulator, netlist_path=path, netlist_digest=netlist_digest(path, simulator),
                    work_dir=os.path.abspath(work_dir), timeout_seconds=int(timeout_seconds),
                    restart_attempts=int(restart_attempts), keep_files=keep_files,
                    worker_executable=worker_executable, recycle_after_cases=int(recycle_after_cases),
                    vectors=tuple(str(name) for name in vectors) if vectors is not None else None)


def _worker_slots(client: Any, options: DaskOptions) -> tuple[int, bool]:
    """(slots over the workers there now, at least 1; whether chunks ask for the slot resource)."""
    workers = client.scheduler_info(n_workers=-1).get("workers", {})
    declared = [info.get("resources", {}).get(SLOT_RESOURCE) for info in workers.values()]
    if options.slots_per_worker is not None:
        return max(1, options.slots_per_worker * max(1, len(workers))), True
    if declared and all(declared):
        return max(1, int(sum(declared))), True
    threads = sum(int(info.get("nthreads", 1)) for info in workers.values())
    return max(1, threads), False


# Plugins registered per scheduler: registering one again would close and restart the
# slots it keeps, so a later batch of the same slot settings reuses them instead.
_registered: dict[str, set[str]] = {}


def _register_slots_plugin(client: Any, plugin: SlotsPlugin) -> None:
    names = _registered.setdefault(str(client.scheduler_info(n_workers=0).get("id", "")), set())
    if plugin.name in names:
        return
    client.register_plugin(plugin)
    names.add(plugin.name)


def release_slots(client: Any, settings: SlotSettings) -> None:
    """Closes a finished batch's slots on every worker (each closes when its chunk, if
    any, is done) and takes back its plugin, so that no worker keeps a simulator, or a
    licence, for it. Best effort: a cluster that is gone has nothing left to close."""
    name = SlotsPlugin(settings).name
    with contextlib.suppress(Exception):
        client.run(close_pool, settings)
    with contextlib.suppress(Exception):
        names = _registered.get(str(client.scheduler_info(n_workers=0).get("id", "")), set())
        if name in names:
            names.discard(name)
            client.unregister_worker_plugin(name)


class SchedulerLost(RuntimeError):
    """The Dask scheduler went away during a batch; the text names it and says how to resume."""


def _scheduler_lost(client: Any, error: BaseException) -> bool:
    """Whether an error of a batch on Dask is the client having lost its scheduler."""
    if "scheduler-connection-lost" in str(error):
        return True
    return getattr(client, "status", "running") != "running"


def run_cases(client: Any, settings: SlotSettings, cases: Sequence[Mapping[str, float]],
              on_result: Callable[[list[WireCase]], None], options: DaskOptions | None = None, *,
              in_order: bool = True) -> None:
    """Runs ``cases`` on the client's cluster; hands every case to ``on_result`` once, in
    groups: in case order, or with ``in_order=False`` a chunk's cases as soon as it
    finished (a store that orders its cases itself need not wait for a slower chunk).

    ``WireCase.index`` is the case's position in ``cases``. Returns when every case was
    handed on. Raises RuntimeError when nothing finished for ``idle_timeout_seconds``.
    """
    from distributed import wait

    options = options or DaskOptions()
    if not cases:
        return
    slots, use_resources = _worker_slots(client, options)
    _register_slots_plugin(client, SlotsPlugin(settings, options.slots_per_worker, options.prestart))
    resources = {SLOT_RESOURCE: 1} if use_resources else None
    token = uuid.uuid4().hex[:12]
    # Kept case folders of this run: cases_dir/<index>, written once whichever run of a chunk ends first.
    cases_dir = os.path.join(settings.work_dir, "dask-cases", token) if settings.keep_files != "none" else ""

    def submit(start: int, count: int) -> Any:
        chunk = CaseInputs.pack(cases[start:start + count])
        return client.submit(run_chunk, settings, start, chunk, cases_dir,
                             key=f"corvantide-chunk-{token}-{start}-{count}", retries=options.retries,
                             resources=resources, pure=False)

    # A worker that cannot be reached directly is asked through the scheduler (distributed's gather does so).
    direct = options.fetch_direct and getattr(client, "direct_to_workers", None) is not False

    def fetch(future: Any) -> Any:
        return client.gather(future, direct=direct)

    dispatcher = ChunkDispatcher(len(cases), submit, on_result, slots=slots, chunk_size=options.chunk_size,
                                 chunk_seconds=options.chunk_seconds,
                                 min_chunks_per_slot=options.min_chunks_per_slot,
                                 in_flight_per_slot=options.in_flight_per_slot, fetch=fetch, in_order=in_order)
    looked_at = time.monotonic()
    try:
        while not dispatcher.finished:
            dispatcher.top_up()
            if not dispatcher.in_flight:
                raise RuntimeError(f"internal: {len(cases) - dispatcher.emitted} cases neither in flight nor handed on")
            try:
                done, _pending = wait(list(dispatcher.in_flight), timeout=1.0, return_when="FIRST_COMPLETED")
            except TimeoutError:
                done = set()
            for future in done:
                dispatcher.collect(future)
            dispatcher.top_up()
            dispatcher.hand_on()
            now = time.monotonic()
            if not done and now - dispatcher.last_progress > options.idle_timeout_seconds:
                workers = len(client.scheduler_info(n_workers=-1).get("workers", {}))
                raise RuntimeError(f"no chunk finished on the Dask cluster for {options.idle_timeout_seconds:.0f} s"
                                   f" ({dispatcher.emitted} of {len(cases)} cases done; {workers} workers)")
            if now - looked_at > WORKER_LOOK_SECONDS:
                dispatcher.slots = max(dispatcher.slots, _worker_slots(client, options)[0])
                looked_at = now
    finally:
        dispatcher.cancel()


def run_on_dask(batch: Batch, cases: Cases, *, client: Any, resume: bool = True, progress: bool | None = None,
                options: DaskOptions | None = None) -> BatchResults:
    """``Batch.run(cases, client=client)``: the same keys, resume, store and progress as a
    local run, with the cases computed on the client's workers."""
    from .batch import BatchRun
    from .progress import Progress

    # The local slots give the simulator version that goes into every case key, so a
    # batch resumes the same whether it ran here or on a cluster.
    batch.start()
    batch_run = BatchRun(batch, cases, resume=resume)
    settings = slot_settings(batch.netlist_path, simulator=batch.simulator,
                     work_dir=str(batch.work_dir / batch.netlist_path.stem),
                     timeout_seconds=batch.timeout_seconds, restart_attempts=batch.restart_attempts,
                     keep_files=batch.keep_files, worker_executable=batch.worker_executable,
                     vectors=batch.vector_selection if batch.simulator == "ngspice" else None)
    shown = batch.progress if progress is None else progress
    address = str(getattr(client.scheduler, "address", "") or "")
    try:
        with Progress(len(cases), enabled=shown is not False, done=batch_run.skipped) as bar:
            batch_run.progress = bar
            # The store keeps each case under its index, and the results are read back in case
            # order, so a chunk is recorded as soon as it is back.
            run_cases(client, settings, batch_run.to_run, batch_run.record, options, in_order=False)
    except Exception as error:
        if not _scheduler_lost(client, error):
            raise
        raise SchedulerLost(f"lost the Dask scheduler at {address or 'its address'} (the connection to it broke and "
                            f"did not come back); the cases finished before are in the store {batch.store.path}: "
                            "run the same command again to resume") from None
    finally:
        release_slots(client, settings)
    return batch_run.results()


_ADDRESS_SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")
_JOBQUEUE_CLASSES = {"slurm": "SLURMCluster", "lsf": "LSFCluster", "pbs": "PBSCluster", "sge": "SGECluster"}
DASHBOARD_PORT = 8787


def check_scheduler_address(address: str) -> str:
    """``address`` when it is a scheduler address ``[SCHEME://]HOST:PORT`` (tcp, tls,
    ws, wss or ucx; an IPv6 host in brackets), else ValueError saying how to write it."""
    usage = (f"--dask '{address}': write the scheduler's address as tcp://HOST:PORT, "
             "e.g. tcp://10.0.0.5:8786")
    scheme, separator, location = address.partition("://")
    if not separator:
        scheme, location = "tcp", address
    if scheme.lower() not in _ADDRESS_SCHEMES:
        raise ValueError(f"{usage} (known schemes: {', '.join(_ADDRESS_SCHEMES)})")
    if location.startswith("["):
        host, bracket, rest = location[1:].partition("]")
        port_text = rest[1:] if bracket and rest.startswith(":") else ""
    else:
        host, _, port_text = location.rpartition(":")
    if not host or any(ch.isspace() or ch in "/[]" for ch in host):
        raise ValueError(usage)
    if not (port_text.isascii() and port_text.isdigit() and 1 <= int(port_text) <= 65535):
        raise ValueError(f"{usage} (the port is a number from 1 to 65535)")
    return address


def jobqueue_scheduler_options(cluster_kind: str, scheduler_options: Mapping[str, Any] | None = None,
                               interface: str | None = None) -> dict[str, Any]:
    """Where a dask-jobqueue cluster's scheduler and dashboard listen.

    dask-jobqueue binds both to every interface unless told otherwise (its
    dashboard default is ":8787"). Here the given ``scheduler_options``, else the
    user's ``jobqueue.<kind>.scheduler-options``, are kept as they are; what they
    leave open is filled with this host's own address (the one its outgoing
    traffic uses, which the jobs' workers can reach) or, with an ``interface``
    (argument or ``jobqueue.<kind>.interface``), that interface's address; the
    dashboard listens on the same address as the scheduler, never on 0.0.0.0
    unless the configuration says so.
    """
    import dask
    from distributed.utils import get_ip, get_ip_interface

    configured = (scheduler_options if scheduler_options is not None
                  else dask.config.get(f"jobqueue.{cluster_kind}.scheduler-options", None)) or {}
    options = dict(configured)
    interface = (options.get("interface") or interface
                 or dask.config.get(f"jobqueue.{cluster_kind}.interface", None))
    if "host" in options:
        host = str(options["host"])
    else:
        host = get_ip_interface(interface) if interface else get_ip()
        if not interface:
            options["host"] = host
    if "dashboard_address" not in options:
        options["dashboard_address"] = f"[{host}]:{DASHBOARD_PORT}" if ":" in host else f"{host}:{DASHBOARD_PORT}"
    return options


class _DropReconnectFailure(logging.Filter):
    """Drops the client's log record of a scheduler it could not reconnect to: the
    command line says so itself, in its one line (SchedulerLost)."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not record.getMessage().startswith("Failed to reconnect to scheduler")


@contextlib.contextmanager
def _lost_scheduler_said_once() -> Iterator[None]:
    logger = logging.getLogger("distributed.client")
    dropping = _DropReconnectFailure()
    logger.addFilter(dropping)
    try:
        yield
    finally:
        logger.removeFilter(dropping)


@contextlib.contextmanager
def client_from_options(dask_address: str | None = None, cluster_kind: str | None = None, *,
                        jobs: int = 1, **cluster_options: Any) -> Iterator[Any]:
    """A ``distributed.Client`` for the command line's ``--dask ADDRESS`` or ``--cluster KIND``.

        with client_from_options(args.dask, args.cluster) as client:
            batch.run(cases, client=client)

    ``--dask`` connects to a running scheduler. ``--cluster slurm|lsf|pbs|sge`` starts a
    dask-jobqueue cluster configured by the user's jobqueue.yaml (cores, memory, queue,
    licence resources ...), scaled adaptively between one and ``jobs`` jobs, its scheduler
    and dashboard bound as ``jobqueue_scheduler_options`` says; leaving the
    block closes the client and the cluster's jobs. Raises ValueError
    for a usage error (both or neither given, an unknown kind).
    """
    from distributed import Client

    if (dask_address is None) == (cluster_kind is None):
        raise ValueError("give either a Dask scheduler address (--dask) or a cluster kind (--cluster), not both")
    if dask_address is not None:
        # Waits for the scheduler as long as Dask's connect timeout says (10 s unless configured).
        with _lost_scheduler_said_once(), Client(check_scheduler_address(dask_address)) as client:
            yield client
        return
    if cluster_kind not in _JOBQUEUE_CLASSES:
        raise ValueError(f"unknown cluster kind {cluster_kind!r}; use one of: {', '.join(_JOBQUEUE_CLASSES)}")
    import dask_jobqueue

    options = dict(cluster_options)
    options["scheduler_options"] = jobqueue_scheduler_options(
        cluster_kind, options.get("scheduler_options"), options.get("interface"))
    with getattr(dask_jobqueue, _JOBQUEUE_CLASSES[cluster_kind])(**options) as cluster:
        cluster.adapt(minimum_jobs=1, maximum_jobs=max(1, jobs))
        with Client(cluster) as client:
            yield client
