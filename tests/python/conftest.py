import os
import pathlib
import stat

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def write_script(tmp_path):
    """Writes an executable /bin/sh stand-in into tmp_path and returns its path."""

    def write(name: str, body: str) -> pathlib.Path:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    return write


@pytest.fixture
def no_simulators(monkeypatch, tmp_path):
    """An environment in which neither simulator can be found."""
    monkeypatch.delenv("CORVANTIDE_SPECTRE", raising=False)
    monkeypatch.delenv("CORVANTIDE_NGSPICE", raising=False)
    empty = tmp_path / "empty-path"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    return empty
