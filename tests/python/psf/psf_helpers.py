"""Where the real binary PSF files and their ASCII twins are (read-only)."""

import os
import pathlib

REPO = pathlib.Path(__file__).resolve().parents[3]


def pairs_dir() -> pathlib.Path:
    root = os.environ.get("CORVANTIDE_TESTDATA") or str(REPO.parent / "shared" / "testdata")
    return pathlib.Path(root) / "psf-binary-pairs"
