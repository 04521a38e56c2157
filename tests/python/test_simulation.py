import math
import os
import pathlib
import threading
import time

import pytest

import corvantide as cv

REPO = pathlib.Path(__file__).resolve().parents[2]
EMULATOR = REPO / "tests" / "tools" / "spectre_emulator.py"
RC_NETLIST = REPO / "tests" / "fixtures" / "spectre" / "rc_lowpass.scs"
CORNER_DB = 10 * math.log10(2)


def corner_frequency(response: cv.AcResponse) -> float:
    """The -3 dB point: the unity-gain crossing of the response lifted by 3.01 dB."""
    assert response.ok(), response.message
    view = cv.derive_ac_view(response)
    view.magnitude_db = [m + CORNER_DB for m in view.magnitude_db]
    figures = cv.calculate_ugbw_and_phase_margin(view)
    assert figures.ok(), figures.message
    return figures.unity_gain_bandwidth_hz


@pytest.fixture
def workspace(tmp_path):
    return str(tmp_path / "runs")


def ngspice(workspace, **options):
    return cv.Simulation("builtin", simulator="ngspice", work_dir_base=workspace, **options)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"simulator": "Spectre"}, ValueError, "unsupported simulator: Spectre"),
        ({"simulator": "hspice", "ngspice_task": "rc_dc"}, ValueError, "unsupported simulator: hspice"),
        ({"ngspice_task": "rc_dc"}, ValueError, "unsupported ngspice_task: rc_dc"),
        ({"simulator": "ngspice", "result_format": "PSF_ASCII"}, ValueError,
         "unsupported result_format: PSF_ASCII"),
        ({"workers": 0}, ValueError, "workers must be positive"),
        ({"timeout_seconds": 0}, ValueError, "timeout_seconds must be positive"),
        ({"restart_attempts": -1}, ValueError, "restart_attempts must be >= 0"),
        ({"work_dir_base": ""}, ValueError, "work_dir_base must not be empty"),
        ({"workers": 2 ** 31}, TypeError, None),
        ({"workers": 2.0}, TypeError, None),
    ],
)
def test_constructor_errors_say_what_to_change(kwargs, error, text):
    with pytest.raises(error) as raised:
        cv.Simulation("circuit.scs", **kwargs)
    if text is not None:
        assert str(raised.value) == text


def test_constructor_defaults_and_required_netlist():
    with pytest.raises(TypeError):
        cv.Simulation()
    with pytest.raises(ValueError, match="^netlist_path must not be empty$"):
        cv.Simulation("")
    simulation = cv.Simulation("circuit.scs")
    assert simulation.workspace_root.startswith("local/runtime/simulations/eval_%d_" % os.getpid())
    assert cv.Simulation("c.scs", workspace_namespace="ns", work_dir_base="b").workspace_root == "b/ns"
    with pytest.raises(AttributeError):
        simulation.workspace_root = "elsewhere"
    with pytest.raises(TypeError):
        cv.SimulationResult()


def test_parameters_and_case_errors(workspace):
    simulation = ngspice(workspace)
    simulation.add_parameter("resistance_ohm")
    simulation.add_parameter("capacitance_f", None)
    simulation.add_parameter(name="ac_start_hz", default_value=None)
    simulation.add_parameter("points_per_decade", 1)  # an int default becomes 1.0
    with pytest.raises(RuntimeError):
        simulation.add_parameter("ac_stop_hz", "1e9")
    simulation.add_parameter("ac_stop_hz", 1e9)  # the failed call declared nothing
    with pytest.raises(ValueError, match="^parameter is already declared: resistance_ohm$"):
        simulation.add_parameter("resistance_ohm", 5.0)
    with pytest.raises(ValueError, match="^parameter default value must be finite: x$"):
        simulation.add_parameter("x", math.inf)

    assert simulation.run([]) == []
    with pytest.raises(ValueError) as raised:
        simulation.run([{"r": 1.0}])
    assert str(raised.value) == "simulation case 0: undeclared parameter: r"
    full = {"resistance_ohm": 1e3, "capacitance_f": 1e-9, "ac_start_hz": 1e3}
    with pytest.raises(ValueError) as raised:
        simulation.run([full, {**full, "capacitance_f": math.nan}])
    assert str(raised.value) == "simulation case 1: parameter value must be finite: capacitance_f"
    with pytest.raises(TypeError):
        simulation.run([{**full, "capacitance_f": "1n"}])
    assert not pathlib.Path(workspace).exists()  # nothing ran


def test_missing_ngspice_says_how_to_provide_it(workspace, no_simulators):
    simulation = ngspice(workspace)
    with pytest.raises(RuntimeError) as raised:
        simulation.run([{}])
    assert str(raised.value) == (
        "ngspice executable was not found; set CORVANTIDE_NGSPICE or update PATH")


def test_ngspice_rc_sweep_matches_theory_and_keeps_case_order(workspace):
    pairs = [(1e3 * (1 + i), 1e-10 * (1 + j)) for i in range(5) for j in range(4)]
    cases = []
    for r, c in pairs:
        fc = 1 / (2 * math.pi * r * c)
        cases.append({"resistance_ohm": r, "capacitance_f": c, "ac_start_hz": fc / 100,
                      "ac_stop_hz": fc * 100, "points_per_decade": 100})
    cases.insert(4, {**cases[0], "capacitance_f": -1e-9})  # fails alone, in its place
    with ngspice(workspace, workers=2) as simulation:
        for name in cases[0]:
            simulation.add_parameter(name)
        results = simulation.run(cases)
    assert len(results) == len(cases)
    for index, (case, result) in enumerate(zip(cases, results)):
        if index == 4:
            assert not result.ok()
            assert result.status == cv.TaskStatus.EXCEPTION
            assert result.message == "capacitance_f must be positive"
            assert result.result_format == "unknown"
            failed = result.read_ac("v(out)")
            assert failed.status == cv.ResultStatus.INVALID_INPUT
            assert failed.message == "simulation task did not succeed: capacitance_f must be positive"
            continue
        assert result.ok(), result.message
        assert result.status_text() == "success"
        assert result.result_format == "nspice_wrdata"
        assert "ngspice_ac_output=" in result.detail
        fc = 1 / (2 * math.pi * case["resistance_ohm"] * case["capacitance_f"])
        assert corner_frequency(result.read_ac("v(out)")) == pytest.approx(fc, rel=5e-3)
        # Results stay readable after their simulation is gone.
    assert results[0].read_dc("v(out)").status == cv.ResultStatus.UNSUPPORTED_FORMAT


def test_ngspice_transient_settles_after_rc_ln100(workspace):
    with ngspice(workspace, ngspice_task="rc_tran") as simulation:
        simulation.add_parameter("resistance_ohm")
        simulation.add_parameter("capacitance_f", 1e-9)
        simulation.add_parameter("tran_step_s", 1e-8)
        simulation.add_parameter("tran_stop_s", 2e-5)
        results = simulation.run([{"resistance_ohm": 1e3}, {"resistance_ohm": 2e3}])
    for r, result in zip((1e3, 2e3), results):
        waveform = result.read_tran("v(out)")
        assert waveform.ok(), waveform.message
        settling = cv.calculate_settling_time(waveform, 1.0)
        assert settling.settling_time_s == pytest.approx(r * 1e-9 * math.log(100), rel=0.01)


def test_ngspice_divider_sweep(workspace):
    with ngspice(workspace, ngspice_task="resistor_divider_dc") as simulation:
        simulation.add_parameter("top_resistance_ohm", 1e3)
        sweep = simulation.run([{"top_resistance_ohm": 3e3}])[0].read_dc_sweep("Vin", "v(out)")
    assert sweep.ok(), sweep.message
    assert len(sweep) == 11 and sweep.shape_consistent()
    for vin, vout in zip(sweep.sweep_values, sweep.values):
        assert vout == pytest.approx(vin * 0.25, rel=1e-6, abs=1e-12)


def test_other_threads_run_while_a_batch_runs(workspace):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    with ngspice(workspace, workers=2) as simulation:
        simulation.run([{}])  # sessions up before the measurement
        counter = threading.Thread(target=count)
        counter.start()
        before = ticks
        results = simulation.run([{}] * 40)
        during = ticks - before
        stop.set()
        counter.join()
    assert all(result.ok() for result in results)
    assert during > 5, "the interpreter lock was held while the batch ran"


def test_with_block_cleans_up_and_run_works_again(workspace):
    simulation = ngspice(workspace)
    with pytest.raises(KeyError):
        with simulation as entered:
            assert entered is simulation
            assert entered.run([{}])[0].ok()
            raise KeyError("from the block")
    # After cleanup a run starts fresh sessions in the same workspace.
    again = simulation.run([{}])
    assert again[0].ok()
    assert again[0].work_dir.startswith(simulation.workspace_root + "/worker_0/cases/")
    simulation.cleanup()
    simulation.cleanup()


@pytest.fixture
def spectre_emulator(monkeypatch):
    monkeypatch.setenv("CORVANTIDE_SPECTRE", str(EMULATOR))
    for name in ("CORVANTIDE_EMULATOR_FAULT", "CORVANTIDE_EMULATOR_TRIVIAL"):
        monkeypatch.delenv(name, raising=False)


def test_spectre_batch_through_the_emulator(workspace, spectre_emulator):
    with cv.Simulation(str(RC_NETLIST), workers=2, work_dir_base=workspace,
                       timeout_seconds=30) as simulation:
        simulation.add_parameter("r")
        simulation.add_parameter("c", 1e-9)
        simulation.add_parameter("__nil", 0)
        cases = [{"r": 1e3 * (1 + k)} for k in range(6)]
        cases.insert(2, {"r": 1e3, "__nil": 1})
        results = simulation.run(cases)
    assert [r.ok() for r in results] == [True, True, False, True, True, True, True]
    failed = results[2]
    assert failed.status == cv.TaskStatus.SIMULATION_FAILED
    assert failed.message.startswith("Spectre run returned nil; recent_output=")
    for case, result in zip(cases, results):
        if not result.ok():
            continue
        assert result.result_format == "psf_ascii"
        fc = 1 / (2 * math.pi * case["r"] * 1e-9)
        assert corner_frequency(result.read_ac("out")) == pytest.approx(fc, rel=1e-2)
    first = results[0]
    waveform = first.read_tran("out")
    assert waveform.ok(), waveform.message
    tau = 1e3 * 1e-9
    assert cv.calculate_settling_time(waveform, 1.0).settling_time_s == pytest.approx(
        tau * math.log(100), rel=0.02)
    mid = first.read_dc("mid")
    assert mid.ok() and mid.value == pytest.approx(1.0)  # vbias 2 V halved
    sweep = first.read_dc_sweep("dc", "mid")
    assert sweep.ok() and sweep.values == pytest.approx([v / 2 for v in sweep.sweep_values])
    # The module's own readers find the same files in the case's result directory.
    raw = pathlib.Path(first.work_dir) / "rc_lowpass.raw"
    assert cv.read_ac_response(str(raw), "out").frequency_hz == first.read_ac("out").frequency_hz


def test_spectre_not_installed_is_a_transport_failure(workspace, no_simulators):
    with cv.Simulation(str(RC_NETLIST), work_dir_base=workspace, restart_attempts=0) as simulation:
        with pytest.raises(RuntimeError) as raised:
            simulation.run([{}])
    assert str(raised.value) == (
        "Spectre exited before interactive handshake; recent_output=no output"
        "; error=spectre executable was not found; set CORVANTIDE_SPECTRE or update PATH")
