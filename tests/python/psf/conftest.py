import pathlib
import shutil

import pytest

from psf_helpers import pairs_dir


@pytest.fixture
def pairs() -> pathlib.Path:
    if not pairs_dir().is_dir():
        pytest.skip(f"no PSF pairs at {pairs_dir()}")
    return pairs_dir()


@pytest.fixture
def binary_run(pairs, tmp_path) -> pathlib.Path:
    """A writable copy of the binary result folder, logFile included."""
    folder = tmp_path / "psf"
    shutil.copytree(pairs / "binary", folder)
    for path in folder.iterdir():
        path.chmod(0o644)
    return folder
