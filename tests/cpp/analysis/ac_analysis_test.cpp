/*
 * Checks derive_ac_view, which turns real and imaginary parts into dB and degrees, and
 * calculate_ugbw_and_phase_margin, which reads the 0 dB crossing and the phase margin from such a
 * view. Table tests pin down values, edge cases and error messages for the two functions
 * separately. The amplifier tests then chain them: sample() evaluates a transfer function on a
 * grid, the response becomes a view, and the crossing found there is compared with one solved
 * algebraically. Rejected input has to give INVALID_INPUT, an exact message and data that is empty
 * or zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <vector>

#include "analysis/ac_analysis.h"

namespace cvn {
namespace {

using Vec = std::vector<double>;
constexpr double pi = 3.141592653589793;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Samples a transfer function on a logarithmic grid.
AcResponse sample(const std::function<std::complex<double>(double)>& h, double f_start, double f_stop,
                  int points_per_decade) {
  AcResponse r;
  r.signal = "out";
  // Rounding keeps a logarithm that lands just under a whole number from losing the last point;
  // the + 1 includes both ends. From 1 Hz to 1e9 Hz at 400 points per decade this gives 9 * 400 +
  // 1 = 3601 points.
  const int n = static_cast<int>(std::lround(std::log10(f_stop / f_start) * points_per_decade)) + 1;
  for (int i = 0; i < n; ++i) {
    // Computed from the index rather than from the previous point, so rounding errors do not add
    // up along the grid.
    const double f = f_start * std::pow(10.0, static_cast<double>(i) / points_per_decade);
    const std::complex<double> v = h(f);
    r.frequency_hz.push_back(f);
    r.real.push_back(v.real());
    r.imag.push_back(v.imag());
  }
  return r;
}

TEST(DeriveAcView, MagnitudeAndPhaseOfSinglePoints) {
  struct Case {
    double re, im, db, deg;
  };
  // The sign of the imaginary part picks the side of the phase cut: (-1, 0) gives 180, (-1,
  // -1e-300) gives -180. Squaring 1e308 would overflow a double, so that row needs a magnitude
  // that avoids the plain sum of squares; its level is about 6163 dB.
  const Case cases[] = {
      {1, 0, 0, 0},       {-1, 0, 0, 180},         {0, -1, 0, -90},
      {0, 1, 0, 90},      {10, 0, 20, 0},          {-1, -1e-300, 0, -180},  // just below the negative real axis
      {3, 4, 20 * std::log10(5.0), std::atan2(4.0, 3.0) * 180.0 / pi},
      {1e308, 1e308, 20 * (308 + std::log10(std::sqrt(2.0))), 45},  // no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.re << " " << c.im);
    const auto r = derive_ac_view(AcResponse{"x", {1.0}, {c.re}, {c.im}});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_NEAR(r.data.magnitude_db[0], c.db, 1e-9);
    EXPECT_NEAR(r.data.phase_deg[0], c.deg, 1e-9);
    EXPECT_EQ(r.data.frequency_hz, (Vec{1.0}));
  }
}

TEST(DeriveAcView, RcLowPassIsMinus3dBAtItsCorner) {
  const double r_ohm = 1e3;
  const double c_f = 1e-6;
  const double corner_hz = 1.0 / (2 * pi * r_ohm * c_f);
  AcResponse response;
  // Two decades either side of the corner: far below it the gain is practically 1, far above it
  // |h| is close to 1/100, hence -40 dB, and the phase is -atan(100), about -89.43 degrees.
  for (const double f : {corner_hz / 100, corner_hz, corner_hz * 100}) {
    const std::complex<double> h = 1.0 / std::complex<double>(1.0, 2 * pi * f * r_ohm * c_f);
    response.frequency_hz.push_back(f);
    response.real.push_back(h.real());
    response.imag.push_back(h.imag());
  }
  const auto view = derive_ac_view(response);
  ASSERT_TRUE(view.ok()) << view.message;
  EXPECT_NEAR(view.data.magnitude_db[0], 0.0, 1e-3);
  // At the corner |h| = 1/sqrt(2), and 20 log10 of that is -3.0103 dB rounded to four decimals,
  // which is why the tolerance is wider than for the phase.
  EXPECT_NEAR(view.data.magnitude_db[1], -3.0103, 1e-4);
  EXPECT_NEAR(view.data.phase_deg[1], -45.0, 1e-9);
  EXPECT_NEAR(view.data.magnitude_db[2], -40.0, 1e-3);
  EXPECT_NEAR(view.data.phase_deg[2], -89.43, 1e-2);
}

TEST(DeriveAcView, InvalidInputs) {
  struct Case {
    AcResponse response;
    const char* message;
  };
  // The last row fixes the order of the checks: its first sample has zero magnitude and only its
  // second holds an infinity, yet the non-finite message must win. All samples therefore have to
  // be checked for finiteness before a zero magnitude is reported.
  const Case cases[] = {
      {{"x", {1, 2}, {1}, {1}}, "AC response vectors must have the same length"},
      {{"x", {1}, {1}, {1, 2}}, "AC response vectors must have the same length"},
      {{"x", {}, {}, {}}, "AC response must not be empty"},
      {{"x", {nan}, {1}, {0}}, "AC response contains non-finite values"},
      {{"x", {1, 2}, {1, 0}, {0, 0}}, "AC response contains zero magnitude"},
      {{"x", {1, 2}, {0, 1}, {0, inf}}, "AC response contains non-finite values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = derive_ac_view(c.response);
    EXPECT_EQ(r.status, ResultStatus::INVALID_INPUT);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.data.frequency_hz.empty() && r.data.magnitude_db.empty() && r.data.phase_deg.empty());
  }
}

TEST(UgbwPhaseMargin, CrossingCases) {
  struct Case {
    const char* name;
    AcDerivedView view;
    double ugbw_hz;
    double margin_deg;
  };
  // Interpolation is linear in f, not in log f: from 10 dB at 10 Hz to -10 dB at 100 Hz the
  // crossing is halfway, at 55 Hz, where the phase is -135 and the margin 180 - 135 = 45. Without
  // a crossing the result is the last frequency and margin 0; a view that starts below 0 dB gives
  // its first frequency and the margin there. In the last row the phase at 1.5 Hz is 180, so the
  // margin is 360.
  const Case cases[] = {
      {"linear between 10 and 100", {{1, 10, 100}, {20, 10, -10}, {-90, -120, -150}}, 55.0, 45.0},
      {"never below 0 dB", {{1, 10, 100}, {3, 1, 0.5}, {-10, -20, -30}}, 100.0, 0.0},
      {"below from the start", {{5, 10}, {-2, -4}, {-100, -120}}, 5.0, 80.0},
      {"exactly 0 dB, then below", {{1, 2, 3}, {5, 0, -1}, {-10, -20, -30}}, 2.0, 160.0},
      {"only the first crossing", {{1, 2, 3, 4}, {1, -1, 1, -1}, {0, -40, 0, -80}}, 1.5, 160.0},
      {"margin is not wrapped", {{1, 2}, {1, -1}, {170, 190}}, 1.5, 360.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = calculate_ugbw_and_phase_margin(c.view);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_DOUBLE_EQ(r.data.unity_gain_bandwidth_hz, c.ugbw_hz);
    EXPECT_DOUBLE_EQ(r.data.phase_margin_deg, c.margin_deg);
  }
}

TEST(UgbwPhaseMargin, InvalidInputs) {
  struct Case {
    AcDerivedView view;
    const char* message;
  };
  // The non-finite rows put the bad value once in the magnitudes and once in the frequencies.
  const Case cases[] = {
      {{{1, 2}, {1}, {1}}, "AC derived view vectors must have the same length"},
      {{{1}, {1}, {1, 2}}, "AC derived view vectors must have the same length"},
      {{{}, {}, {}}, "AC derived view must not be empty"},
      {{{1}, {nan}, {0}}, "AC derived view contains non-finite values"},
      {{{inf}, {1}, {0}}, "AC derived view contains non-finite values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = calculate_ugbw_and_phase_margin(c.view);
    EXPECT_EQ(r.status, ResultStatus::INVALID_INPUT);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.data.unity_gain_bandwidth_hz, 0.0);
    EXPECT_EQ(r.data.phase_margin_deg, 0.0);
  }
}

// A closed form against the grid: the result lies between the two grid points
// around the crossing, and within what linear interpolation on that grid
// allows (dB is nearly linear in f over one grid step of 0.5 %).
void expect_closed_form(const AcResponse& response, double ugbw_hz, double margin_deg) {
  const auto view = derive_ac_view(response);
  ASSERT_TRUE(view.ok()) << view.message;
  const auto r = calculate_ugbw_and_phase_margin(view.data);
  ASSERT_TRUE(r.ok()) << r.message;
  const auto& f = response.frequency_hz;
  // Starts at 1 so that f[k - 1] exists. The loop stops at the first grid point at or above the
  // expected crossing; if there is none, the grid ends too early and the assertion below fails
  // before f[k] is read.
  std::size_t k = 1;
  while (k < f.size() && f[k] < ugbw_hz) ++k;
  ASSERT_LT(k, f.size());
  EXPECT_GE(r.data.unity_gain_bandwidth_hz, f[k - 1]);
  EXPECT_LE(r.data.unity_gain_bandwidth_hz, f[k]);
  EXPECT_NEAR(r.data.unity_gain_bandwidth_hz, ugbw_hz, ugbw_hz * 1e-5);
  EXPECT_NEAR(r.data.phase_margin_deg, margin_deg, 1e-3);
}

TEST(UgbwPhaseMargin, OnePoleAmplifier) {
  // A0 / (1 + j f / fp): |H| = 1 at fp sqrt(A0^2 - 1), margin 180 - atan(sqrt(A0^2 - 1)).
  const double a0 = 1e4;
  const double fp_hz = 100.0;
  const auto h = [&](double f) { return a0 / std::complex<double>(1.0, f / fp_hz); };
  // With A0 = 1e4 the root is almost 1e4, so the crossing lies just under 1 MHz and the margin
  // just above 90 degrees.
  const double root = std::sqrt(a0 * a0 - 1.0);
  expect_closed_form(sample(h, 1.0, 1e9, 400), fp_hz * root, 180.0 - std::atan(root) * 180.0 / pi);
}

TEST(UgbwPhaseMargin, TwoPoleAmplifier) {
  // A0 / ((1 + j f/p1)(1 + j f/p2)): with u = f^2, |H| = 1 where
  // u^2 / (p1 p2)^2 + u (1/p1^2 + 1/p2^2) + 1 - A0^2 = 0.
  const double a0 = 1e5;
  const double p1_hz = 10.0;
  const double p2_hz = 1e6;
  const auto h = [&](double f) {
    return a0 / (std::complex<double>(1.0, f / p1_hz) * std::complex<double>(1.0, f / p2_hz));
  };
  const double qa = 1.0 / (p1_hz * p1_hz * p2_hz * p2_hz);
  const double qb = 1.0 / (p1_hz * p1_hz) + 1.0 / (p2_hz * p2_hz);
  const double qc = 1.0 - a0 * a0;
  // qc is negative because A0 > 1, so the two roots have opposite signs and only the one with the
  // plus is a possible f^2. Here qa = 1e-14, qb is about 0.01 and qc about -1e10, which gives u of
  // about 6.18e11 and a crossing near 786 kHz.
  const double u = (-qb + std::sqrt(qb * qb - 4 * qa * qc)) / (2 * qa);
  const double fu_hz = std::sqrt(u);
  // The phase lags of the two poles add: about 90 degrees from p1 and 38.2 from p2 leave a margin
  // near 51.8.
  const double margin_deg = 180.0 - (std::atan(fu_hz / p1_hz) + std::atan(fu_hz / p2_hz)) * 180.0 / pi;
  ASSERT_GT(fu_hz, 6e5);  // the second pole matters: the margin is well below 90 degrees
  ASSERT_LT(margin_deg, 60.0);
  expect_closed_form(sample(h, 1.0, 1e9, 400), fu_hz, margin_deg);
}

}  // namespace
}  // namespace cvn
