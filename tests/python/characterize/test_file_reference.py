"""The characterisation file's reference (docs/characterization_file.md): every
key documented, every example valid, its complete example run with the
README's commands as written on the real ngspice and checked against the
low-pass's law f3db = 1/(2 pi R C), and --help pointing to the page."""

import json
import math
import pathlib
import re
import shlex
import subprocess
import sys
import tomllib
import xml.etree.ElementTree as ElementTree

import pytest

from corvantide_batch import load_spec
from corvantide_batch.spec_file import known_keys

REPO = pathlib.Path(__file__).resolve().parents[3]
REFERENCE = REPO / "docs" / "characterization_file.md"
COMMAND = pathlib.Path(sys.executable).with_name("corvantide")
# The tables this page documents; other tables document their own keys elsewhere.
SECTIONS = {"run": "## `[run]`", "conditions": "## `[conditions]`",
            "conditions.monte_carlo": "### `[conditions.monte_carlo]`", "measures.NAME": "## `[measures.NAME]`",
            "yield": "## `[yield]`"}


def blocks(text: str, language: str) -> list[str]:
    return re.findall(rf"```{language}\n(.*?)```", text, flags=re.S)


def section(text: str, heading: str) -> str:
    start = text.index(heading + "\n")
    following = re.search(r"\n#{2,3} ", text[start + len(heading):])
    return text[start:start + len(heading) + following.start()] if following else text[start:]


def test_every_key_is_documented_with_type_default_and_example():
    text = REFERENCE.read_text()
    keys = known_keys()
    assert {"title", "netlist"} <= keys[""]
    top = section(text, "## Top level")
    for name in ("title", "netlist"):
        assert re.search(rf"^\| `{name}` \|[^|]+\|[^|]+\| `{name} = [^`]+` \|", top, flags=re.M), name
    for table, heading in SECTIONS.items():
        part = section(text, heading)
        for name in sorted(keys[table]):
            shown = "corners.NAME" if name == "corners" else name
            row = re.search(rf"^\| `{re.escape(shown)}` \|([^|]+)\|([^|]+)\|([^|]+)\|", part, flags=re.M)
            assert row, f"[{table}] {name} is not in {heading}"
            example = row.group(3).strip()
            if name not in ("corners", "monte_carlo"):  # each example is valid TOML that sets the key
                assert name in tomllib.loads(example.strip("`")), example


def test_the_monte_carlo_beside_corners_example_loads(tmp_path):
    example = next(block for block in blocks(REFERENCE.read_text(), "toml") if "set = {" in block)
    (tmp_path / "cell.cir").write_text("cell\n.op\n.end\n")
    (tmp_path / "cell.toml").write_text('netlist = "cell.cir"\n' + example + '[measures.v]\nscalar = "v"\n')
    spec = load_spec(tmp_path / "cell.toml")
    assert [(c.name, c.values["lib"], c.monte_carlo) for c in spec.conditions if c.monte_carlo] == [
        ("tt temp=27 Monte Carlo", "tt_mm", True)]
    assert sum(not c.monte_carlo for c in spec.conditions) == 6


def readme_commands() -> list[str]:
    text = (REPO / "README.md").read_text()
    part = section(text, "## Characterisation: specs, yield, sensitivities, a datasheet")
    (block,) = blocks(part, "sh")
    return [line.split("#")[0].strip() for line in block.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def reference_example(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reference")
    text = REFERENCE.read_text()
    netlist, complete = blocks(text, "spice")[0], blocks(text, "toml")[0]
    (folder / "rc.cir").write_text(netlist)
    (folder / "rc.toml").write_text(complete)
    runs = []
    for line in readme_commands():
        argv = shlex.split(line)
        assert argv[0] == "corvantide"
        runs.append(subprocess.run([str(COMMAND), *argv[1:]], cwd=folder, capture_output=True, text=True,
                                   timeout=300, check=False))
    return folder, runs


def test_the_readme_commands_run_the_complete_example(reference_example):
    folder, (plain, junit, as_json) = reference_example
    for run in (plain, junit, as_json):
        assert run.returncode == 0, run.stderr
    quoted = re.search(r"`(f3db: PASS[^`]*)`", REFERENCE.read_text().replace("\n", " ")).group(1)
    assert quoted in plain.stdout  # the page's own sentence, as the command prints it
    suite = ElementTree.parse(folder / "results.xml").getroot()
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("10", "0", "0")
    record = json.loads(as_json.stdout)
    assert record["passed"] is True
    (f3db,) = record["specs"]
    for row in f3db["conditions"]:
        c = {"slow": 1.1e-9, "nom": 1e-9, "fast": 0.9e-9}[row["condition"].split()[0]]
        if row["kind"] == "corner":
            assert row["worst"] == pytest.approx(1 / (2 * math.pi * 1e3 * c), rel=2e-3)
        else:  # the Monte Carlo of r at nom, 27 degC: 30 draws, all within the limits
            assert (row["condition"], row["cases"], row["yield"], row["status"]) == (
                "nom temp=27 Monte Carlo", 30, 1.0, "pass")


def test_help_points_to_the_reference():
    shown = subprocess.run([str(COMMAND), "characterize", "--help"], capture_output=True, text=True, timeout=60,
                           check=True).stdout
    assert "docs/characterization_file.md" in " ".join(shown.split()) and REFERENCE.is_file()
