"""The README's binary PSF example runs as written, on a copy of a real run."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def example() -> str:
    text = README.read_text()
    section = text[text.index("## Spectre's own results: binary PSF"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_runs_as_written(binary_run):
    ran = subprocess.run([sys.executable, "-c", example()], cwd=binary_run.parent, capture_output=True, text=True,
                         timeout=60, check=False)
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    assert lines[0] == "freq 1.0 ac"
    assert lines[3].startswith("mysweep_ac2-sweep ('R1:r', 'C1:c') [{'R1:r': 1000.0, 'C1:c': 1e-06}")
