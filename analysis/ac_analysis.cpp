/*
 * Turns a complex frequency response into dB and degrees, then reads the unity-gain crossing and
 * phase margin off those curves. The view built by the first function is the input of the second,
 * which checks it afresh because a caller can also fill one by hand. Neither keeps state, and each
 * returns at its first failed check.
 */
#include "analysis/ac_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace cvn {
namespace {

constexpr double pi = 3.141592653589793;

// True for an empty vector, so both callers test for emptiness separately.
bool all_finite(const std::vector<double>& values) noexcept {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

Result<AcDerivedView> derive_ac_view(const AcResponse& response) {
  using R = AcDerivedView;
  const std::size_t n = response.frequency_hz.size();
  if (response.real.size() != n || response.imag.size() != response.real.size()) {
    return make_error<R>(ResultStatus::INVALID_INPUT, "AC response vectors must have the same length");
  }
  if (n == 0) return make_error<R>(ResultStatus::INVALID_INPUT, "AC response must not be empty");
  if (!all_finite(response.frequency_hz) || !all_finite(response.real) || !all_finite(response.imag)) {
    return make_error<R>(ResultStatus::INVALID_INPUT, "AC response contains non-finite values");
  }
  AcDerivedView view;
  view.magnitude_db.resize(n);
  view.phase_deg.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // hypot: no overflow for parts near the largest double.
    const double magnitude = std::hypot(response.real[i], response.imag[i]);
    // Must come before the log10 below, which would give minus infinity for 0.
    if (!(magnitude > 0.0)) {
      return make_error<R>(ResultStatus::INVALID_INPUT, "AC response contains zero magnitude");
    }
    view.magnitude_db[i] = 20.0 * std::log10(magnitude);
    // atan2 keeps the quadrant: -1 + 0j gives 180 degrees, where the arctangent of the ratio would
    // give 0.
    view.phase_deg[i] = std::atan2(response.imag[i], response.real[i]) * 180.0 / pi;
  }
  view.frequency_hz = response.frequency_hz;
  return make_ok(std::move(view));
}

Result<UgbwPhaseMargin> calculate_ugbw_and_phase_margin(const AcDerivedView& view) {
  using R = UgbwPhaseMargin;
  const auto& f = view.frequency_hz;
  const auto& db = view.magnitude_db;
  const auto& phase = view.phase_deg;
  if (db.size() != f.size() || phase.size() != db.size()) {
    return make_error<R>(ResultStatus::INVALID_INPUT, "AC derived view vectors must have the same length");
  }
  if (f.empty()) return make_error<R>(ResultStatus::INVALID_INPUT, "AC derived view must not be empty");
  if (!all_finite(f) || !all_finite(db) || !all_finite(phase)) {
    return make_error<R>(ResultStatus::INVALID_INPUT, "AC derived view contains non-finite values");
  }
  const auto below = std::find_if(db.begin(), db.end(), [](double v) { return v < 0.0; });
  if (below == db.end()) return make_ok(R{f.back(), 0.0});
  const auto k = static_cast<std::size_t>(below - db.begin());
  // With no earlier point there is nothing to interpolate, and k - 1 would wrap around.
  if (k == 0) return make_ok(R{f[0], 180.0 + phase[0]});
  // db[k-1] >= 0 > db[k]: the denominator is never zero.
  const double t = (0.0 - db[k - 1]) / (db[k] - db[k - 1]);
  // For 10 dB at 1 MHz and -10 dB at 2 MHz, t is 0.5 and the result 1.5 MHz; phases of -100 and
  // -140 then give a margin of 60.
  const double ugbw_hz = (f[k] - f[k - 1]) * t + f[k - 1];
  const double margin_deg = ((phase[k] - phase[k - 1]) * t + phase[k - 1]) + 180.0;
  return make_ok(R{ugbw_hz, margin_deg});
}

}  // namespace cvn
