/*
 * Checks the waveform, then walks back from its last sample to the latest one outside a band
 * around the target, so earlier passes through the band do not count.
 */
#include "analysis/settling_time.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace cvn {

Result<double> calculate_settling_time(const TranWaveform& waveform, double target_value, double error_band) {
  const auto& time = waveform.time_s;
  const auto& value = waveform.value;
  if (value.size() != time.size()) {
    return make_error<double>(ResultStatus::INVALID_INPUT, "waveform vectors must have the same length");
  }
  if (time.empty()) return make_error<double>(ResultStatus::INVALID_INPUT, "waveform must not be empty");
  if (!std::isfinite(target_value) || !std::isfinite(error_band) || error_band < 0.0) {
    return make_error<double>(ResultStatus::INVALID_INPUT,
                              "target value must be finite and error_band must be >= 0");
  }
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(time.begin(), time.end(), finite) || !std::all_of(value.begin(), value.end(), finite)) {
    return make_error<double>(ResultStatus::INVALID_INPUT, "waveform contains non-finite values");
  }
  // fabs keeps lower <= upper for a negative target: -2 with a band of 0.01 gives -2.02 to -1.98.
  // A target of 0 leaves a band of zero width.
  const double tolerance = std::fabs(target_value) * error_band;
  const double lower = target_value - tolerance;
  const double upper = target_value + tolerance;
  // The last excursion, searched from the end: a settled waveform stops early.
  std::size_t i = value.size();
  while (i > 0 && value[i - 1] >= lower && value[i - 1] <= upper) --i;
  // Handled before the subtraction below, since i is unsigned.
  if (i == 0) return make_ok(0.0);
  const std::size_t last_outside = i - 1;
  // Values 0, 1.2, 1, 1 with target 1 and band 0.1 stop the search at i = 2, giving time[2].
  if (last_outside + 1 < time.size()) return make_ok(time[last_outside + 1]);
  return make_ok(time.back());
}

}  // namespace cvn
