// The three fixtures run by the real ngspice through the evaluator, with the
// numbers checked against circuit theory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "engine/evaluator.h"
#include "engine/workspace.h"
#include "ngspice_test_support.h"
#include "sessions/ngspice_session.h"
#include "sessions/ngspice_wrdata.h"

namespace cvn {
namespace {

using testing::ScopedEnv;

// An empty CORVANTIDE_NGSPICE counts as unset. Returning a std::string copies the text, which
// matters because the pointer from getenv may not outlast a later change to the environment.
std::string real_ngspice() {
  const char* configured = std::getenv("CORVANTIDE_NGSPICE");
  return configured && *configured ? configured : "/usr/bin/ngspice";
}

// Evaluators are locals of the test bodies, so they are destroyed before the inherited TearDown
// looks for leftover child processes. An evaluator kept as a fixture member would still be alive
// during that check.
class RealNgspiceTest : public testing::ChildCheckedTest {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing simulator gives
  // this one message instead of a string of failed cases.
  void SetUp() override {
    ASSERT_EQ(::access(ngspice_.c_str(), X_OK), 0) << "ngspice is needed at " << ngspice_;
  }

  EvaluatorOptions options(std::int32_t workers) const {
    EvaluatorOptions result;
    result.num_workers = workers;
    result.work_dir_base = dir_.path();
    result.timeout_seconds = 60;
    return result;
  }

  // Runs one case on its own so its output is still on disk afterwards.
  TaskResult run_one(Evaluator& evaluator, const Case& parameters) {
    const std::vector<TaskResult> results = evaluator.run({parameters});
    // ASSERT_EQ cannot be used in a function that returns a value. The check is therefore
    // non-fatal, and the next line returns a default TaskResult rather than calling front() on an
    // empty vector.
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? TaskResult{} : results.front();
  }

  // key includes its "=" sign, and rows is the count the caller parsed from the output file. This
  // ties the sample count reported by the evaluator to what is really on disk.
  static void expect_success(const TaskResult& result, const std::string& key,
                             const std::string& output, std::size_t rows) {
    EXPECT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
    EXPECT_EQ(result.result_format, ResultFormat::NSPICE_WRDATA);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.message, "");
    // For the AC sweep this reads "ngspice_ac_output=", the path of rc_ac.out in the work
    // directory, then ";samples=201".
    EXPECT_EQ(result.detail, key + join_path(result.work_dir, output) +
                                 ";samples=" + std::to_string(rows));
  }

  // Must stay declared before env_: members are initialised in declaration order, and env_ reads
  // this string.
  std::string ngspice_ = real_ngspice();
  ScopedEnv env_{"CORVANTIDE_NGSPICE", ngspice_};
  testing::TempDir dir_;
};

struct RcValues {
  double resistance_ohm;
  double capacitance_f;
};

// The time constants R*C run from about 1.6e-10 s to 1.0e-2 s. The first and last pairs share 1e-9
// s with resistances a factor of 1000 apart, so both must give the same curve.
const std::vector<RcValues> kRcValues = {
    {1e3, 1e-12}, {10e3, 1e-9}, {47.0, 3.3e-12}, {2.2e3, 4.7e-6}, {1e6, 1e-15}};

TEST_F(RealNgspiceTest, RcLowPassIsThreeDecibelsDownAtItsCorner) {
  Evaluator evaluator = make_ngspice_evaluator(options(2), NgspiceBuiltinTask::RC_AC);
  for (const RcValues& rc : kRcValues) {
    // The corner is where the capacitor's reactance equals R. The gain there is 1/(1+j), with
    // magnitude 1/sqrt(2), or -3.0103 dB, and phase -45 degrees. For 1 kOhm and 1 pF it lies near
    // 159 MHz.
    const double corner_hz = 1.0 / (2.0 * std::numbers::pi * rc.resistance_ohm * rc.capacitance_f);
    SCOPED_TRACE("R=" + std::to_string(rc.resistance_ohm) + " C=" + std::to_string(rc.capacitance_f));
    // Two decades either side with 50 points a decade puts a sweep point on the corner.
    const TaskResult result = run_one(evaluator, {{"resistance_ohm", rc.resistance_ohm},
                                                  {"capacitance_f", rc.capacitance_f},
                                                  {"ac_start_hz", corner_hz / 100.0},
                                                  {"ac_stop_hz", corner_hz * 100.0},
                                                  {"points_per_decade", 50.0}});
    const Result<AcResponse> response =
        read_ngspice_wrdata_ac_response(join_path(result.work_dir, "rc_ac.out"), "v(out)");
    // Fatal, because the code below indexes the parsed vectors.
    ASSERT_TRUE(response.ok()) << response.message;
    expect_success(result, "ngspice_ac_output=", "rc_ac.out", response.data.frequency_hz.size());
    // Four decades of 50 points each, plus the starting point: 4 * 50 + 1 = 201.
    EXPECT_EQ(response.data.frequency_hz.size(), 201u);

    std::size_t at = 0;
    for (std::size_t i = 0; i < response.data.frequency_hz.size(); ++i) {
      // Distance is measured on a logarithmic scale to match the sweep's spacing, so half and
      // twice the corner count as equally far away.
      if (std::abs(std::log(response.data.frequency_hz[i] / corner_hz)) <
          std::abs(std::log(response.data.frequency_hz[at] / corner_hz))) {
        at = i;
      }
    }
    // Confirms that a sweep point really lies on the corner; otherwise the gain and phase checks
    // below would test a neighbouring frequency.
    EXPECT_NEAR(response.data.frequency_hz[at] / corner_hz, 1.0, 1e-6);
    const double re = response.data.real[at];
    const double im = response.data.imag[at];
    EXPECT_NEAR(20.0 * std::log10(std::hypot(re, im)), -3.0103, 0.05);
    EXPECT_NEAR(std::atan2(im, re) * 180.0 / std::numbers::pi, -45.0, 0.5);
    // Far below the corner the filter passes the input unchanged.
    EXPECT_NEAR(std::hypot(response.data.real.front(), response.data.imag.front()), 1.0, 1e-3);
  }
}

TEST_F(RealNgspiceTest, RcChargesToOneMinusOneOverEAfterOneTimeConstant) {
  Evaluator evaluator = make_ngspice_evaluator(options(1), NgspiceBuiltinTask::RC_TRAN);
  const std::vector<double> inputs_v = {1.0, 2.5, -3.0};
  for (std::size_t n = 0; n < kRcValues.size(); ++n) {
    const RcValues& rc = kRcValues[n];
    const double tau_s = rc.resistance_ohm * rc.capacitance_f;
    // Cycles through the three inputs, so the five RC pairs get 1, 2.5, -3, 1 and 2.5 V. The
    // negative one checks charging in the other direction.
    const double input_v = inputs_v[n % inputs_v.size()];
    SCOPED_TRACE("R=" + std::to_string(rc.resistance_ohm) + " C=" + std::to_string(rc.capacitance_f) +
                 " Vin=" + std::to_string(input_v));
    // Both times scale with the time constant, so the fast and slow circuits are resolved alike.
    // At five time constants exp(-5) leaves a gap of about 0.67 %, which fits the 1 % limit of the
    // final check.
    const TaskResult result = run_one(evaluator, {{"resistance_ohm", rc.resistance_ohm},
                                                  {"capacitance_f", rc.capacitance_f},
                                                  {"input_voltage_v", input_v},
                                                  {"tran_step_s", tau_s / 100.0},
                                                  {"tran_stop_s", 5.0 * tau_s}});
    const Result<TranWaveform> wave =
        read_ngspice_wrdata_tran_waveform(join_path(result.work_dir, "rc_tran.out"), "v(out)");
    ASSERT_TRUE(wave.ok()) << wave.message;
    expect_success(result, "ngspice_tran_output=", "rc_tran.out", wave.data.time_s.size());

    const std::vector<double>& t = wave.data.time_s;
    const std::vector<double>& v = wave.data.value;
    // Starts at 1 so that after - 1 is a valid index. The loop finds the first sample at or beyond
    // one time constant.
    std::size_t after = 1;
    while (after < t.size() && t[after] < tau_s) ++after;
    // Also stops the test when there are fewer than two samples, before the interpolation reads
    // out of range.
    ASSERT_LT(after, t.size());
    // The simulator chooses its own time points, so the value at one time constant is interpolated
    // linearly between its two neighbours. With samples at 0.99 and 1.01 time constants the
    // fraction is 0.5.
    const double fraction = (tau_s - t[after - 1]) / (t[after] - t[after - 1]);
    const double at_tau_v = v[after - 1] + fraction * (v[after] - v[after - 1]);
    const double expected_v = input_v * (1.0 - 1.0 / std::numbers::e);
    // The tolerance needs the absolute value: for -3 V the expected value is about -1.896 V, and a
    // negative tolerance could never be met.
    EXPECT_NEAR(at_tau_v, expected_v, 0.01 * std::abs(expected_v));
    // After five time constants the capacitor is within 1 % of the input.
    EXPECT_NEAR(v.back(), input_v, 0.01 * std::abs(input_v));
  }
}

TEST_F(RealNgspiceTest, DividerFollowsTheResistorRatioAtEverySweepPoint) {
  Evaluator evaluator =
      make_ngspice_evaluator(options(2), NgspiceBuiltinTask::RESISTOR_DIVIDER_DC);
  struct Row {
    double top_ohm, bottom_ohm, start_v, stop_v, step_v;
    // Expected row count, (stop - start) / step + 1 with both ends included: from -1 to 1 V in
    // steps of 0.1 V gives 21.
    std::size_t points;
  };
  // wrdata prints nine significant digits; ratios and steps with short
  // decimal expansions keep that rounding out of a 1e-9 comparison.
  const std::vector<Row> rows = {
      {1e3, 1e3, 0.0, 1.0, 0.1, 11},       {3e3, 1e3, -1.0, 1.0, 0.1, 21},
      {1e3, 4e3, -5.0, 5.0, 0.5, 21},      {7e3, 1e3, 0.0, 12.0, 0.25, 49},
      {1e6, 1.5e6, -2.0, 3.0, 0.125, 41},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("Rtop=" + std::to_string(row.top_ohm) + " Rbottom=" + std::to_string(row.bottom_ohm));
    const TaskResult result = run_one(evaluator, {{"top_resistance_ohm", row.top_ohm},
                                                  {"bottom_resistance_ohm", row.bottom_ohm},
                                                  {"dc_start_v", row.start_v},
                                                  {"dc_stop_v", row.stop_v},
                                                  {"dc_step_v", row.step_v}});
    const Result<DcSweep> sweep = read_ngspice_wrdata_dc_sweep(
        join_path(result.work_dir, "resistor_divider_dc.out"), "Vin", "v(out)");
    ASSERT_TRUE(sweep.ok()) << sweep.message;
    expect_success(result, "ngspice_dc_output=", "resistor_divider_dc.out",
                   sweep.data.sweep_values.size());
    // Fatal, since the loop below indexes up to row.points.
    ASSERT_EQ(sweep.data.sweep_values.size(), row.points);
    EXPECT_NEAR(sweep.data.sweep_values.front(), row.start_v, 1e-12);
    // Looser than the check of the first point, because the last one is reached through steps such
    // as 0.1 that binary cannot hold exactly.
    EXPECT_NEAR(sweep.data.sweep_values.back(), row.stop_v, 1e-9);
    const double ratio = row.bottom_ohm / (row.top_ohm + row.bottom_ohm);
    for (std::size_t i = 0; i < row.points; ++i) {
      // Uses the sweep value read from the file, not start + i * step, so stepping error does not
      // count against the divider. With 3 kOhm over 1 kOhm the ratio is 0.25.
      const double expected_v = sweep.data.sweep_values[i] * ratio;
      // The small absolute term keeps the tolerance above zero where the sweep crosses 0 V and the
      // relative part vanishes.
      EXPECT_NEAR(sweep.data.values[i], expected_v, 1e-9 * std::abs(expected_v) + 1e-15)
          << "at Vin=" << sweep.data.sweep_values[i];
    }
  }
}

TEST_F(RealNgspiceTest, BatchOnTwoWorkersKeepsCaseOrder) {
  Evaluator evaluator = make_ngspice_evaluator(options(2), NgspiceBuiltinTask::RC_AC);
  // One decade with n points a decade gives n + 1 rows, so each result names its case.
  std::vector<Case> cases;
  for (int n = 1; n <= 12; ++n) {
    cases.push_back({{"ac_start_hz", 1e6}, {"ac_stop_hz", 1e7}, {"points_per_decade", n}});
  }
  const std::vector<TaskResult> results = evaluator.run(cases);
  // Fatal, because the loop below indexes results by case.
  ASSERT_EQ(results.size(), cases.size());
  const std::vector<std::string> dirs = evaluator.worker_work_dirs();
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(results[i].status, TaskStatus::SUCCESS) << results[i].message;
    // Each success names a snapshot of its own files below its slot's directory.
    EXPECT_TRUE(results[i].work_dir.starts_with(dirs.at(0) + "/cases/") ||
                results[i].work_dir.starts_with(dirs.at(1) + "/cases/"))
        << results[i].work_dir;
    // The closing slash keeps a sibling directory whose name merely begins the same way from
    // matching.
    EXPECT_TRUE(results[i].detail.starts_with("ngspice_ac_output=" + results[i].work_dir + "/"));
    // Case i asked for i + 1 points per decade and so has i + 2 rows: 2 for the first case and 13
    // for the last. The ";samples=" part stops an expected 3 from matching the end of 13.
    const std::string suffix = ";samples=" + std::to_string(i + 2);
    EXPECT_TRUE(results[i].detail.ends_with(suffix)) << results[i].detail;
  }
}

}  // namespace
}  // namespace cvn
