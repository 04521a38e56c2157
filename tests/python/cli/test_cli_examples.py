"""Every command line the README and the `--help` texts show, run as written
on the real ngspice: the README's command block and its `$ corvantide ...`
sessions (their first output line too), the case options quoted in its text,
and the examples of `corvantide run --help`. The examples are read from the
README and from the installed command's own help, so a changed example is
tested as it now reads."""

import json
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

from support import RC_MEAS_NETLIST, needs_native_batch

COMMAND = pathlib.Path(sys.executable).with_name("corvantide")
README = pathlib.Path(__file__).resolve().parents[3] / "README.md"

# amp.cir as the examples name it: every parameter they set, a .lib with the three
# sections they choose, and a .meas for show, plot and export.
AMP_NETLIST = """amplifier stand-in: an RC low-pass that declares the examples' parameters
.lib models.lib tt
.param r=1k c=1n cl=10p rz=1k vtn=0.7 kpn=110u kp=110u dvth=0 dvth1=0 cc=3p
v1 in 0 dc 0 ac 1
r1 in out {r * rfac + rz * 0 + vtn * 0 + kpn * 0 + kp * 0 + dvth * 0 + dvth1 * 0}
c1 out 0 {c + cl + cc}
.ac dec 10 1k 100meg
.meas ac f3db when vdb(out)=-3.0103
.end
"""
MODELS = "".join(f".lib {name}\n.param rfac={factor}\n.endl {name}\n"
                 for name, factor in (("tt", 1.0), ("ss", 1.2), ("ff", 0.8)))


def corvantide(arguments, cwd):
    return subprocess.run([str(COMMAND), *arguments], cwd=cwd, capture_output=True, text=True, timeout=300,
                          check=False)


def readme_block(heading):
    """The lines of the first ```sh block after the heading."""
    text = README.read_text()
    section = text[text.index(heading):]
    block = re.search(r"```sh\n(.*?)```", section, re.DOTALL)
    assert block is not None, f"no sh block after {heading}"
    return [line for line in block.group(1).splitlines() if line.strip()]


def readme_sessions():
    """(command, first output line) of each `$ corvantide ...` line of the README."""
    lines = README.read_text().splitlines()
    return [(line[2:], lines[number + 1]) for number, line in enumerate(lines) if line.startswith("$ corvantide ")]


def readme_case_options():
    """The case options the README quotes in its text: `-p lib=tt,ss,ff`, `--corner ...`."""
    return re.findall(r"`((?:-p|--corner) [^`]+)`", README.read_text())


def help_examples():
    """The option examples of `corvantide run --help`: the first column of its example lines, after
    the list of options."""
    done = subprocess.run([str(COMMAND), "run", "--help"], capture_output=True, text=True, check=True)
    examples = done.stdout[done.stdout.index("parameter values take"):]
    return [re.split(r"\s{2,}", line.strip())[0] for line in examples.splitlines()
            if re.match(r"  (-p|--corner|--monte-carlo) ", line)]


def command_words(line):
    return shlex.split(line.split("  #")[0])[1:]  # without "corvantide" and the comment


@pytest.fixture
def amp(tmp_path):
    (tmp_path / "amp.cir").write_text(AMP_NETLIST)
    (tmp_path / "models.lib").write_text(MODELS)
    (tmp_path / "rc.cir").write_text(RC_MEAS_NETLIST)
    return tmp_path


def test_the_examples_are_found():
    # Guards the readers above: an example that moved out of their reach is not silently skipped.
    assert len(readme_block("## The command line")) == 7
    assert [command.split()[1] for command, _ in readme_sessions()] == ["run", "run", "run", "show"]
    assert "-p lib=tt,ss,ff -p temp=-40,27,125" in readme_case_options()
    assert "-p r=1k:1meg:log:7" in help_examples() and len(help_examples()) == 7


@needs_native_batch
def test_the_readme_command_block_runs_as_written(amp):
    for line in readme_block("## The command line"):
        done = corvantide(command_words(line), amp)
        assert done.returncode == 0, f"{line}\n{done.stdout}\n{done.stderr}"
    assert (amp / "amp.csv").stat().st_size > 0 and (amp / "bode.png").stat().st_size > 0


@needs_native_batch
def test_the_readme_sessions_give_what_they_show(amp):
    for command, first_line in readme_sessions():
        done = corvantide(command_words(command), amp)
        # The README's failing case is k=0 (an open load of infinite resistance).
        expected_status = 2 if first_line.startswith("corvantide: error") else 1 if "k=1,0" in command else 0
        assert done.returncode == expected_status, f"{command}\n{done.stdout}\n{done.stderr}"
        shown = (done.stderr or done.stdout).splitlines()[0]
        # Paths and times differ from machine to machine; the words up to them do not.
        assert shown.split(":")[0] == first_line.split(":")[0], command
        if first_line.startswith("corvantide: error"):
            assert shown == first_line


@needs_native_batch
@pytest.mark.parametrize("options", readme_case_options() + help_examples())
def test_each_case_option_shown_runs(amp, options):
    done = corvantide(["run", "amp.cir", *shlex.split(options), "--no-vectors", "--workers", "2",
                       "--no-progress"], amp)
    assert done.returncode == 0, f"{options}\n{done.stdout}\n{done.stderr}"
    assert re.match(r"amp\.cir: \d+ cases? on 2 ngspice workers", done.stdout)


SECTIONS_SPEC = """title = "sections"
netlist = "amp.cir"
[run]
workers = 2
store = "sections.sqlite"
[conditions]
sweep = { lib = ["tt", "ss", "ff"] }
[conditions.monte_carlo]
count = 20
seed = 4
vary = { r = "normal:1k:20" }
[measures.f3db]
scalar = "f3db"
"""


@needs_native_batch
def test_library_sections_through_characterize_and_report(amp):
    # The sections are names in every step: the conditions, the store, the report's sensitivities.
    (amp / "sections.toml").write_text(SECTIONS_SPEC)
    done = corvantide(["characterize", "sections.toml", "--no-progress", "-o", "sheet.html"], amp)
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in amp.glob("sheet*")) == ["sheet.html", "sheet.json", "sheet.md"]
    report = corvantide(["report", "sections.sqlite", "-o", "again"], amp)
    assert report.returncode == 0, report.stderr
    record = json.loads((amp / "again.json").read_text())
    # 1/(2 pi R C) with R scaled by the section: ss (1.2) lowest, ff (0.8) highest.
    means = {row["condition"]: row["mean"] for row in record["per_condition"] if row["measure"] == "f3db"}
    assert means["lib=ss"] < means["lib=tt"] < means["lib=ff"], means
    assert {row["parameter"] for row in record["sensitivities"]} == {"r"}
