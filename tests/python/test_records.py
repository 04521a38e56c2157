import math

import pytest

import corvantide as cv

VECTOR_RECORDS = [
    (cv.DcSweep, "sweep_values", ["sweep_values", "values"]),
    (cv.AcResponse, "frequency_hz", ["frequency_hz", "real", "imag"]),
    (cv.AcDerivedView, "frequency_hz", ["frequency_hz", "magnitude_db", "phase_deg"]),
    (cv.TranWaveform, "time_s", ["time_s", "value"]),
]
ALL_RECORDS = [cv.ScalarResult, cv.DcSweep, cv.AcResponse, cv.AcDerivedView, cv.TranWaveform,
               cv.UgbwPhaseMarginResult, cv.SettlingTimeResult]


@pytest.mark.parametrize("record_class", ALL_RECORDS)
def test_new_records_start_invalid_and_follow_their_status(record_class):
    record = record_class()
    assert record.status == cv.ResultStatus.INVALID_INPUT
    assert not record.ok()
    assert record.status_text() == "invalid_input"
    assert record.message == ""
    record.status = cv.ResultStatus.OK
    assert record.ok() and record.status_text() == "ok"
    with pytest.raises(TypeError):
        record.status = 0


def test_scalar_defaults():
    record = cv.ScalarResult()
    assert (record.signal, record.value) == ("", 0.0)


@pytest.mark.parametrize("record_class, first, vectors", VECTOR_RECORDS)
def test_lists_are_copies_and_length_is_the_first_vector(record_class, first, vectors):
    record = record_class()
    assert len(record) == 0 and not record  # empty records are falsy through __len__
    assert record.shape_consistent()
    for name in vectors:
        setattr(record, name, [1.0, 2.0, 3.0, 4.0])
    assert record.shape_consistent()
    getattr(record, vectors[-1]).append(5.0)  # a copy: the record is unchanged
    assert len(getattr(record, vectors[-1])) == 4
    setattr(record, first, [1.0, 2.0, 3.0, 4.0, 5.0])
    assert len(record) == 5
    assert not record.shape_consistent()


def test_analysis_records_are_always_true():
    assert cv.UgbwPhaseMarginResult()
    assert cv.SettlingTimeResult()


def test_derive_ac_view_ignores_the_status_and_checks_points():
    response = cv.AcResponse()
    response.frequency_hz = [1.0, 2.0, 3.0]
    response.real = [1.0, -1.0, 0.0]
    response.imag = [0.0, 0.0, -1.0]
    view = cv.derive_ac_view(response)  # status left at INVALID_INPUT
    assert view.ok(), view.message
    assert view.magnitude_db == pytest.approx([0.0, 0.0, 0.0], abs=1e-12)
    assert view.phase_deg == pytest.approx([0.0, 180.0, -90.0])

    response.real = [0.0, 1.0, 1.0]
    response.imag = [0.0, 0.0, 0.0]
    failed = cv.derive_ac_view(response=response)
    assert failed.status == cv.ResultStatus.INVALID_INPUT
    assert failed.message == "AC response contains zero magnitude"
    assert (failed.frequency_hz, failed.magnitude_db, failed.phase_deg) == ([], [], [])


def test_ugbw_and_phase_margin_on_a_hand_built_view():
    view = cv.AcDerivedView()
    view.frequency_hz = [1.0, 10.0, 100.0]
    view.magnitude_db = [20.0, 10.0, -10.0]
    view.phase_deg = [-90.0, -120.0, -150.0]
    result = cv.calculate_ugbw_and_phase_margin(response=view)
    assert result.ok()
    assert result.unity_gain_bandwidth_hz == pytest.approx(55.0)
    assert result.phase_margin_deg == pytest.approx(45.0)

    view.phase_deg = [-90.0]
    failed = cv.calculate_ugbw_and_phase_margin(view)
    assert failed.message == "AC derived view vectors must have the same length"
    assert (failed.unity_gain_bandwidth_hz, failed.phase_margin_deg) == (0.0, 0.0)


def test_one_pole_amplifier_matches_its_closed_form():
    # A(f) = A0 / (1 + j f/fp): unity gain at fp*sqrt(A0^2 - 1), phase margin 180 - atan(fu/fp).
    a0, fp = 1000.0, 1e3
    freqs = [10 ** (k / 200.0) for k in range(0, 1801)]  # 1 Hz .. 1 GHz, dense
    response = cv.AcResponse()
    response.frequency_hz = freqs
    response.real = [(a0 / (1 + (f / fp) ** 2)) for f in freqs]
    response.imag = [(-a0 * (f / fp) / (1 + (f / fp) ** 2)) for f in freqs]
    figures = cv.calculate_ugbw_and_phase_margin(cv.derive_ac_view(response))
    fu = fp * math.sqrt(a0 * a0 - 1)
    assert figures.unity_gain_bandwidth_hz == pytest.approx(fu, rel=2e-3)
    assert figures.phase_margin_deg == pytest.approx(180 - math.degrees(math.atan(fu / fp)), abs=0.05)


def test_settling_time_uses_the_default_band_and_reports_bad_input():
    waveform = cv.TranWaveform()
    waveform.time_s = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    waveform.value = [0.0, 0.5, 0.97, 0.985, 0.995, 1.0]
    assert cv.calculate_settling_time(waveform, 1.0).settling_time_s == 4.0  # band 0.01
    assert cv.calculate_settling_time(waveform, 1.0, error_band=0.02).settling_time_s == 3.0
    bad = cv.calculate_settling_time(waveform=waveform, target_value=1.0, error_band=-0.01)
    assert bad.status == cv.ResultStatus.INVALID_INPUT
    assert bad.message == "target value must be finite and error_band must be >= 0"
    assert bad.settling_time_s == 0.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: cv.derive_ac_view(None),
        lambda: cv.calculate_settling_time(None, 1.0),
    ],
)
def test_none_for_a_record_raises_runtime_error(call):
    with pytest.raises(RuntimeError):
        call()


def test_wrong_record_type_raises_type_error():
    with pytest.raises(TypeError):
        cv.calculate_ugbw_and_phase_margin(response=cv.AcResponse())


def test_readers_report_missing_directories_in_the_record(tmp_path):
    missing = str(tmp_path / "nowhere")
    scalar = cv.read_dc_value(missing, "out")
    assert not scalar.ok() and scalar.message
    assert (scalar.signal, scalar.value) == ("", 0.0)
    for record in (cv.read_dc_sweep(missing, "dc", "out"), cv.read_ac_response(missing, "out"),
                   cv.read_tran_waveform(missing, "out")):
        assert not record.ok() and record.message and len(record) == 0
