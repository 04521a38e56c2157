import os
import pathlib
import subprocess

import pytest

import corvantide as cv


def test_version_and_docstrings():
    assert cv.version() == "0.1.0"
    assert cv.__doc__ == "pybind11 bindings for Corvantide workflow and result readers"
    assert cv.doctor.__doc__ == "Report which simulators Corvantide can detect on this machine."
    assert not cv.version.__doc__
    assert cv.libpsf_reader_enabled() is False


@pytest.mark.parametrize(
    "enum, members",
    [
        (cv.ResultStatus, ["OK", "DIRECTORY_NOT_FOUND", "FILE_NOT_FOUND", "SIGNAL_NOT_FOUND",
                           "UNSUPPORTED_FORMAT", "PARSE_ERROR", "INVALID_INPUT"]),
        (cv.TaskStatus, ["SUCCESS", "SIMULATION_FAILED", "STARTUP_FAILED", "TIMEOUT",
                         "TRANSPORT_FAILURE", "EXCEPTION"]),
        (cv.SimulatorKind, ["SPECTRE", "NGSPICE"]),
        (cv.ResultFormat, ["UNKNOWN", "PSF_ASCII", "BIN_PSF", "PSFXL", "NSPICE_WRDATA"]),
        (cv.NgspiceBuiltinTask, ["RC_AC", "RC_TRAN", "RESISTOR_DIVIDER_DC"]),
    ],
)
def test_enumerations_keep_their_values(enum, members):
    for value, name in enumerate(members):
        member = getattr(enum, name)
        assert int(member) == value
        assert enum(value) == member
    assert not hasattr(cv, members[0])  # members are not copied into the module


def test_status_texts():
    assert cv.status_text(cv.ResultStatus.INVALID_INPUT) == "invalid_input"
    assert cv.status_text(status=cv.ResultStatus(0)) == "ok"
    assert cv.task_status_text(cv.TaskStatus.SUCCESS) == "success"
    assert cv.task_status_text(cv.TaskStatus.TRANSPORT_FAILURE) == "transport_failure"
    with pytest.raises(TypeError):
        cv.status_text(0)
    with pytest.raises(TypeError):
        cv.task_status_text(cv.ResultStatus.OK)


def test_doctor_reports_both_simulators(no_simulators, write_script, monkeypatch):
    missing = (
        "[{title}]\n"
        "  found: no\n"
        "  env var: {var}\n"
        "  suggestion: add the simulator to PATH or set the env var above\n"
    )
    assert cv.doctor() == (
        missing.format(title="Spectre", var="CORVANTIDE_SPECTRE")
        + "\n"
        + missing.format(title="Ngspice", var="CORVANTIDE_NGSPICE")
    )
    ngspice = write_script("bin/ngspice", "echo '** ngspice-41 : stand-in'")
    monkeypatch.setenv("PATH", str(ngspice.parent))
    report = cv.doctor()
    assert report.endswith(
        "[Ngspice]\n  found: yes\n  executable: %s\n  source: path\n  version: 41\n" % ngspice
    )


def _other_interpreters():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    found = []
    for minor in ("3.11", "3.13"):
        for candidate in sorted(pathlib.Path(root or "/nonexistent").glob(f"versions/{minor}.*")):
            exe = candidate / "bin" / f"python{minor}"
            if exe.exists():
                found.append(exe)
                break
    return found


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_import_under_another_minor_version_fails(interpreter):
    if interpreter is None:
        pytest.skip("no CPython 3.11 or 3.13 from pyenv on this machine")
    module_dir = pathlib.Path(cv.__file__).parent
    # The module file carries the 3.12 tag; load it by path so the other
    # interpreter cannot skip it for a tag mismatch.
    code = (
        "import importlib.util, sys\n"
        f"spec = importlib.util.spec_from_file_location('corvantide', {cv.__file__!r})\n"
        "try:\n"
        "    spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "    sys.exit(3)\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    done = subprocess.run([str(interpreter), "-c", code], capture_output=True, text=True,
                          env=env, cwd=module_dir, timeout=60)
    assert done.returncode == 3, done.stderr
    assert done.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: "
    )
