"""Where the ngspice worker program is: the one ``$CORVANTIDE_NGSPICE_WORKER``
names, else the one installed beside this package. Decided here only: a
``Batch``, the command line and the compiled part's ``NativeBatch`` (when it is
given no ``worker_executable``) all ask ``worker_executable()``."""

from __future__ import annotations

import os
import pathlib

__all__ = ["WORKER_NAME", "worker_executable"]

WORKER_NAME = "corvantide-ngspice-worker"


def worker_executable() -> str:
    """``$CORVANTIDE_NGSPICE_WORKER``, else the worker installed beside this package."""
    if os.environ.get("CORVANTIDE_NGSPICE_WORKER"):
        return os.environ["CORVANTIDE_NGSPICE_WORKER"]
    installed = pathlib.Path(__file__).absolute().parent / WORKER_NAME
    return str(installed) if installed.is_file() else ""
