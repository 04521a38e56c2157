#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cvn {

// Outcome of a reader or an analysis. Values cross into Python unchanged.
enum class ResultStatus : std::int32_t {
  OK = 0,
  DIRECTORY_NOT_FOUND = 1,
  FILE_NOT_FOUND = 2,
  SIGNAL_NOT_FOUND = 3,
  UNSUPPORTED_FORMAT = 4,
  PARSE_ERROR = 5,
  INVALID_INPUT = 6,
};

// Static lower-case text of a status; "unknown" for a value outside the enumeration.
[[nodiscard]] const char* to_string(ResultStatus status) noexcept;

// A reader's or analysis' outcome. status is OK exactly when the call succeeded,
// and then message is empty; otherwise message holds the reason and data is
// value-initialised.
template <typename T>
struct Result {
  ResultStatus status = ResultStatus::OK;
  T data{};
  std::string message;

  [[nodiscard]] bool ok() const noexcept { return status == ResultStatus::OK; }
};

// Builds a failed result with a value-initialised payload.
template <typename T>
[[nodiscard]] Result<T> make_error(ResultStatus status, std::string message) {
  return Result<T>{status, T{}, std::move(message)};
}

// Builds a successful result.
template <typename T>
[[nodiscard]] Result<T> make_ok(T data) {
  return Result<T>{ResultStatus::OK, std::move(data), {}};
}

// A single value read from a result file.
struct ScalarValue {
  std::string signal;  // the name that was asked for
  double value = 0.0;
};

// A DC sweep: values[i] is the signal at sweep_values[i].
struct DcSweep {
  std::string sweep_name;
  std::string signal;
  std::vector<double> sweep_values;
  std::vector<double> values;

  [[nodiscard]] bool shape_consistent() const noexcept {
    return sweep_values.size() == values.size();
  }
};

// A complex AC response: real[i] + j*imag[i] at frequency_hz[i].
struct AcResponse {
  std::string signal;
  std::vector<double> frequency_hz;
  std::vector<double> real;
  std::vector<double> imag;

  [[nodiscard]] bool shape_consistent() const noexcept {
    return frequency_hz.size() == real.size() && real.size() == imag.size();
  }
};

// Magnitude in dB and phase in degrees of an AC response.
struct AcDerivedView {
  std::vector<double> frequency_hz;
  std::vector<double> magnitude_db;
  std::vector<double> phase_deg;

  [[nodiscard]] bool shape_consistent() const noexcept {
    return frequency_hz.size() == magnitude_db.size() && magnitude_db.size() == phase_deg.size();
  }
};

// A transient waveform: value[i] at time_s[i].
struct TranWaveform {
  std::string signal;
  std::vector<double> time_s;
  std::vector<double> value;

  [[nodiscard]] bool shape_consistent() const noexcept { return time_s.size() == value.size(); }
};

struct UgbwPhaseMargin {
  double unity_gain_bandwidth_hz = 0.0;
  double phase_margin_deg = 0.0;
};

// Where a case's result files lie.
struct ResultDirectory {
  std::string path;
  bool found_raw_directory = false;  // true when path is a ".raw" subdirectory
};

}  // namespace cvn
