#pragma once

// The Python record classes: each flattens one core Result<T> into status,
// message and the payload's fields. A new record starts as INVALID_INPUT.

#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace corvantide::python {

struct PyScalarResult {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  std::string signal;
  double value = 0.0;
};

struct PyDcSweep {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  std::string sweep_name;
  std::string signal;
  std::vector<double> sweep_values;
  std::vector<double> values;
};

struct PyAcResponse {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  std::string signal;
  std::vector<double> frequency_hz;
  std::vector<double> real;
  std::vector<double> imag;
};

struct PyAcDerivedView {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  std::vector<double> frequency_hz;
  std::vector<double> magnitude_db;
  std::vector<double> phase_deg;
};

struct PyTranWaveform {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  std::string signal;
  std::vector<double> time_s;
  std::vector<double> value;
};

struct PyUgbwPhaseMarginResult {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  double unity_gain_bandwidth_hz = 0.0;
  double phase_margin_deg = 0.0;
};

struct PySettlingTimeResult {
  cvn::ResultStatus status = cvn::ResultStatus::INVALID_INPUT;
  std::string message;
  double settling_time_s = 0.0;
};

// Core result -> Python record. The payload is moved in only on success, so a
// failed read always shows an empty payload.
PyScalarResult to_python(cvn::Result<cvn::ScalarValue>&& result);
PyDcSweep to_python(cvn::Result<cvn::DcSweep>&& result);
PyAcResponse to_python(cvn::Result<cvn::AcResponse>&& result);
PyAcDerivedView to_python(cvn::Result<cvn::AcDerivedView>&& result);
PyTranWaveform to_python(cvn::Result<cvn::TranWaveform>&& result);
PyUgbwPhaseMarginResult to_python(cvn::Result<cvn::UgbwPhaseMargin>&& result);
PySettlingTimeResult to_python(cvn::Result<double>&& result);

// Python record -> the core payload an analysis takes; status and message are ignored.
cvn::AcResponse to_core(const PyAcResponse& record);
cvn::AcDerivedView to_core(const PyAcDerivedView& record);
cvn::TranWaveform to_core(const PyTranWaveform& record);

}  // namespace corvantide::python
