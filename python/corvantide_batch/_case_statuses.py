"""Case statuses as the core numbers and names them (the bindings' ``TaskStatus``),
for the places that make a case's status themselves: a Dask chunk whose slot could
not start, or whose worker was lost, fails its cases with the core's own codes."""

from __future__ import annotations

from corvantide import TaskStatus, task_status_text

__all__ = ["EXCEPTION", "STARTUP_FAILED", "TRANSPORT_FAILURE", "status_text"]

STARTUP_FAILED = int(TaskStatus.STARTUP_FAILED)
TRANSPORT_FAILURE = int(TaskStatus.TRANSPORT_FAILURE)
EXCEPTION = int(TaskStatus.EXCEPTION)


def status_text(status: int) -> str:
    """"startup_failed" for STARTUP_FAILED, as a case's ``status_text`` reads."""
    return str(task_status_text(TaskStatus(status)))
