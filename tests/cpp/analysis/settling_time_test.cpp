/*
 * Checks calculate_settling_time, which looks for the last sample outside a band around the target
 * and returns the time of the sample after it. The band is relative, so its half-width is
 * error_band times the absolute target. A table covers the edges of that rule, an RC charging
 * curve compares it with a closed form, and a second table fixes the error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/settling_time.h"

namespace cvn {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SettlingTime, Cases) {
  struct Case {
    const char* name;
    TranWaveform waveform;
    double target;
    double band;
    double expected;
  };
  const std::vector<double> t = {0, 1, 2, 3, 4, 5};
  // In the first row 0.97 is off by 0.03, more than 0.02, so index 2 is the last excursion and the
  // answer is t[3] = 3. A waveform that ends outside gives its last time; one that never leaves
  // the band gives 0, even when it starts at 7. For target 0 the band has no width, so 1e-300
  // counts as outside.
  const Case cases[] = {
      {"last excursion at index 2", {"v", t, {0.0, 0.5, 0.97, 0.99, 1.01, 1.0}}, 1.0, 0.02, 3.0},
      {"ends outside", {"v", t, {0.0, 0.5, 0.97, 0.99, 1.01, 1.03}}, 1.0, 0.02, 5.0},
      {"inside throughout", {"v", {7, 8, 9}, {1.0, 1.01, 0.99}}, 1.0, 0.02, 0.0},
      {"target 0: any non-zero is outside", {"v", {0, 1, 2}, {0.0, 1e-300, 0.0}}, 0.0, 0.05, 2.0},
      {"on the upper edge is inside", {"v", {0, 1}, {2.0, 1.0 + 1.0 * 0.5}}, 1.0, 0.5, 1.0},
      {"single sample outside", {"v", {4.5}, {3.0}}, 1.0, 0.01, 4.5},
      {"band 0", {"v", {0, 1, 2}, {0.5, 1.0, 1.0}}, 1.0, 0.0, 1.0},
      {"band -0.0", {"v", {0, 1, 2}, {0.5, 1.0, 1.0}}, 1.0, -0.0, 1.0},
      {"negative target", {"v", {0, 1, 2}, {0.0, -0.99, -1.0}}, -1.0, 0.02, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = calculate_settling_time(c.waveform, c.target, c.band);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(r.message.empty());
    // Exact comparison works because the result is a sample's own time or 0, with no
    // interpolation.
    EXPECT_EQ(r.data, c.expected);
  }
}

TEST(SettlingTime, RcChargingSettlesAtItsClosedForm) {
  // 1 - exp(-t/tau) enters the 1 % band at t = tau ln 100.
  const double tau_s = 1e-3;
  TranWaveform w;
  // Covers ten time constants in steps of 1 us; the expected entry into the band is at about 4.605
  // ms.
  for (int i = 0; i <= 10000; ++i) {
    const double time = i * 1e-6;
    w.time_s.push_back(time);
    w.value.push_back(1.0 - std::exp(-time / tau_s));
  }
  const auto r = calculate_settling_time(w, 1.0, 0.01);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_NEAR(r.data, tau_s * std::log(100.0), 1e-6);  // within one sample step
}

TEST(SettlingTime, InvalidInputs) {
  struct Case {
    TranWaveform waveform;
    double target;
    double band;
    const char* message;
  };
  // The empty waveform also has a negative band and must still report the waveform, so its shape
  // is checked before target and band.
  const Case cases[] = {
      {{"v", {0, 1}, {1}}, 1.0, 0.01, "waveform vectors must have the same length"},
      {{"v", {}, {}}, 1.0, -0.01, "waveform must not be empty"},
      {{"v", {0}, {1}}, 1.0, -0.01, "target value must be finite and error_band must be >= 0"},
      {{"v", {0}, {1}}, nan, 0.01, "target value must be finite and error_band must be >= 0"},
      {{"v", {0}, {1}}, 1.0, inf, "target value must be finite and error_band must be >= 0"},
      {{"v", {0}, {1}}, 1.0, nan, "target value must be finite and error_band must be >= 0"},
      {{"v", {0, nan}, {1, 1}}, 1.0, 0.01, "waveform contains non-finite values"},
      {{"v", {0, 1}, {1, -inf}}, 1.0, 0.01, "waveform contains non-finite values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = calculate_settling_time(c.waveform, c.target, c.band);
    EXPECT_EQ(r.status, ResultStatus::INVALID_INPUT);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.data, 0.0);
  }
}

}  // namespace
}  // namespace cvn
