// The workflow on both real backends: ngspice itself, and the Spectre path
// through the emulator (which computes with ngspice too). Figures are checked
// against circuit theory.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "analysis/ac_analysis.h"
#include "analysis/settling_time.h"
#include "support/child_processes.h"
#include "support/temp_dir.h"
#include "workflow/simulation.h"

namespace cvn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A one-pole low-pass is 10*log10(2) dB down at its corner; lifting the
// response by that much turns the corner into the unity-gain crossing.
double corner_frequency_hz(const Result<AcResponse>& response) {
  // Failures here are non-fatal because ASSERT macros need a void function, so each EXPECT puts
  // the backend's message in the log and the code goes on to the final return.
  EXPECT_TRUE(response.ok()) << response.message;
  Result<AcDerivedView> view = derive_ac_view(response.data);
  EXPECT_TRUE(view.ok()) << view.message;
  // At the corner |H| is 1/sqrt(2), or -3.01 dB, so adding 3.01 dB puts that point at 0 dB, where
  // the unity-gain search finds it. This holds only for a response whose passband gain is 1.
  for (double& db : view.data.magnitude_db) db += 10.0 * std::log10(2.0);
  const Result<UgbwPhaseMargin> crossing = calculate_ugbw_and_phase_margin(view.data);
  EXPECT_TRUE(crossing.ok()) << crossing.message;
  return crossing.data.unity_gain_bandwidth_hz;
}

// With 1 kOhm and 1 nF this gives about 159.2 kHz.
double rc_corner_hz(double r, double c) { return 1.0 / (2.0 * std::numbers::pi * r * c); }

// Plain SI units, ohms and farads. The order matters, since forty_pairs() fills the pair by
// position.
struct RcPair {
  double r_ohm;
  double c_f;
};

// 40 distinct RC pairs, so that every result can only match its own case.
std::vector<RcPair> forty_pairs() {
  std::vector<RcPair> pairs;
  // Resistance runs from 1 kOhm to 5.9 kOhm and capacitance from 100 pF to 860 pF, so the corners
  // span about 1.59 MHz down to 31 kHz.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 5; ++j) pairs.push_back({1e3 * (1.0 + i * 0.7), 1e-10 * (1.0 + j * 1.9)});
  }
  return pairs;
}

class WorkflowTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned, so its local Simulation objects are already destroyed
  // and any child still listed has outlived them. temp_ is removed later, with the fixture.
  void TearDown() override {
    EXPECT_EQ(testing::child_processes(), std::vector<int>{}) << "child processes left behind";
  }

  SimulationOptions options(SimulatorKind simulator, const std::string& netlist) const {
    SimulationOptions result;
    result.simulator = simulator;
    result.netlist_path = netlist;
    // Far fewer workers than cases, so each batch of forty-odd has to queue and results must still
    // come back in case order.
    result.workers = 2;
    result.work_dir_base = temp_.path();
    result.timeout_seconds = 30;
    result.restart_attempts = 1;
    return result;
  }

  // Holds the work directories of every simulation in the test, so they go away with the fixture.
  TempDir temp_;
};

TEST_F(WorkflowTest, NgspiceFixturesThroughTheSimulation) {
  // AC: every case of a batch larger than the workers reads its own corner.
  {
    Simulation ac(options(SimulatorKind::NGSPICE, "builtin"));
    // Added without a value, so each case has to supply these four; points_per_decade below has a
    // value and the cases leave it out.
    for (const char* name : {"resistance_ohm", "capacitance_f", "ac_start_hz", "ac_stop_hz"}) {
      ac.add_parameter(name);
    }
    ac.add_parameter("points_per_decade", 100);
    std::vector<Case> cases;
    for (const RcPair& pair : forty_pairs()) {
      const double fc = rc_corner_hz(pair.r_ohm, pair.c_f);
      // Two decades on each side keep the corner in the middle of the sweep. For 1 kOhm and 100 pF
      // it runs from about 15.9 kHz to 159 MHz.
      cases.push_back({{"resistance_ohm", pair.r_ohm}, {"capacitance_f", pair.c_f},
                       {"ac_start_hz", fc / 100}, {"ac_stop_hz", fc * 100}});
    }
    // A case with an invalid value fails alone, in its place.
    cases.insert(cases.begin() + 7, Case{{"resistance_ohm", -1.0}, {"capacitance_f", 1e-9},
                                         {"ac_start_hz", 1.0}, {"ac_stop_hz", 10.0}});
    const std::vector<SimulationResult> results = ac.run(cases);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE("case " + std::to_string(i));
      // The inserted case moves the later pairs up by one. Expected values are therefore taken
      // from cases[i], never from forty_pairs().
      if (i == 7) {
        EXPECT_EQ(results[i].status(), TaskStatus::EXCEPTION);
        EXPECT_EQ(results[i].message(), "resistance_ohm must be positive");
        // Reading a failed result gives back the task's own message behind a prefix, so the cause
        // is not lost.
        EXPECT_EQ(results[i].read_ac("v(out)", "ac.ac").message,
                  "simulation task did not succeed: resistance_ohm must be positive");
        continue;
      }
      ASSERT_TRUE(results[i].ok()) << results[i].message();
      EXPECT_EQ(results[i].result_format(), ResultFormat::NSPICE_WRDATA);
      const double expected = rc_corner_hz(cases[i].at("resistance_ohm"), cases[i].at("capacitance_f"));
      EXPECT_NEAR(corner_frequency_hz(results[i].read_ac("v(out)", "ac.ac")) / expected, 1.0, 0.005);
    }
  }
  // Transient: settles to 1 % after R*C*ln(100).
  {
    SimulationOptions opts = options(SimulatorKind::NGSPICE, "builtin");
    opts.ngspice_task = NgspiceBuiltinTask::RC_TRAN;
    Simulation tran(opts);
    tran.add_parameter("resistance_ohm");
    tran.add_parameter("capacitance_f", 1e-9);
    tran.add_parameter("tran_step_s", 1e-8);
    tran.add_parameter("tran_stop_s", 1e-5);
    const auto results = tran.run({{{"resistance_ohm", 1e3}}, {{"resistance_ohm", 2e3}}});
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Cases 0 and 1 have time constants of 1 us and 2 us, using the 1 nF set above. They settle
      // after about 4.6 us and 9.2 us, both inside the 10 us run.
      const double tau = static_cast<double>(i + 1) * 1e3 * 1e-9;
      const Result<TranWaveform> wave = results[i].read_tran("v(out)", "tran.tran");
      ASSERT_TRUE(wave.ok()) << wave.message;
      const Result<double> settling = calculate_settling_time(wave.data, 1.0, 0.01);
      EXPECT_NEAR(settling.data / (tau * std::log(100.0)), 1.0, 0.01);
    }
  }
  // DC sweep of the divider.
  {
    SimulationOptions opts = options(SimulatorKind::NGSPICE, "builtin");
    opts.ngspice_task = NgspiceBuiltinTask::RESISTOR_DIVIDER_DC;
    Simulation dc(opts);
    dc.add_parameter("bottom_resistance_ohm");
    const auto results = dc.run({{{"bottom_resistance_ohm", 3e3}}});
    const Result<DcSweep> sweep = results.at(0).read_dc_sweep("Vin", "v(out)", "dc.dc");
    ASSERT_TRUE(sweep.ok()) << sweep.message;
    ASSERT_EQ(sweep.data.values.size(), 11u);
    for (std::size_t i = 0; i < sweep.data.values.size(); ++i) {
      // 0.75 is 3k / (1k + 3k), so the check relies on the task's top resistor being 1 kOhm.
      EXPECT_NEAR(sweep.data.values[i], sweep.data.sweep_values[i] * 0.75, 1e-8);
    }
  }
}

TEST_F(WorkflowTest, SpectreThroughTheEmulator) {
  // Declared before the Simulation so that the variable is set for the whole of its life and
  // restored only after it is destroyed.
  ScopedEnv spectre("CORVANTIDE_SPECTRE",
                    std::string(CORVANTIDE_SOURCE_DIR) + "/tests/tools/spectre_emulator.py");
  Simulation simulation(options(SimulatorKind::SPECTRE, std::string(CORVANTIDE_SOURCE_DIR) +
                                                            "/tests/fixtures/spectre/rc_lowpass.scs"));
  simulation.add_parameter("r");
  simulation.add_parameter("c");
  simulation.add_parameter("vbias", 2.0);
  // Zero for the ordinary cases; the two inserted below override one of these each to make their
  // run fail.
  simulation.add_parameter("__nil", 0.0);
  simulation.add_parameter("__errors", 0.0);

  std::vector<Case> cases;
  for (const RcPair& pair : forty_pairs()) cases.push_back({{"r", pair.r_ohm}, {"c", pair.c_f}});
  // Failing runs mixed into the batch come back in their places.
  cases.insert(cases.begin() + 3, Case{{"r", 1e3}, {"c", 1e-9}, {"__nil", 1}});
  // Inserted after the one at 3, so that one stays put. In the opposite order this case would end
  // up at 12.
  cases.insert(cases.begin() + 11, Case{{"r", 1e3}, {"c", 1e-9}, {"__errors", 10}});
  const std::vector<SimulationResult> results = simulation.run(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    if (i == 3 || i == 11) {
      EXPECT_EQ(results[i].status(), TaskStatus::SIMULATION_FAILED);
      // rfind with position 0 is a prefix test, as the output quoted after the equals sign varies.
      EXPECT_EQ(results[i].message().rfind("Spectre run returned nil; recent_output=", 0), 0u)
          << results[i].message();
      continue;
    }
    ASSERT_TRUE(results[i].ok()) << results[i].message();
    EXPECT_EQ(results[i].result_format(), ResultFormat::PSF_ASCII);
    const double r = cases[i].at("r");
    const double c = cases[i].at("c");
    EXPECT_NEAR(corner_frequency_hz(results[i].read_ac("out", "ac.ac")) / rc_corner_hz(r, c), 1.0,
                0.01);
  }

  // Transient, operating point and DC sweep of one case.
  const SimulationResult& first = results.front();
  const Result<TranWaveform> wave = first.read_tran("out", "tran.tran");
  ASSERT_TRUE(wave.ok()) << wave.message;
  // Both insertions lie behind index 0, so this is still the first pair: 1 kOhm and 100 pF, tau
  // 0.1 us, settling at about 0.46 us.
  const double tau = cases[0].at("r") * cases[0].at("c");
  const Result<double> settling = calculate_settling_time(wave.data, 1.0, 0.01);
  EXPECT_NEAR(settling.data / (tau * std::log(100.0)), 1.0, 0.02);
  const Result<ScalarValue> mid = first.read_dc("mid");
  ASSERT_TRUE(mid.ok()) << mid.message;
  // Half of the 2.0 given as vbias; the sweep below checks the same ratio at every point.
  EXPECT_NEAR(mid.data.value, 1.0, 1e-9);
  const Result<DcSweep> sweep = first.read_dc_sweep("dc", "mid", "dc.dc");
  ASSERT_TRUE(sweep.ok()) << sweep.message;
  for (std::size_t i = 0; i < sweep.data.values.size(); ++i) {
    EXPECT_NEAR(sweep.data.values[i], sweep.data.sweep_values[i] / 2.0, 1e-9);
  }
  // Comes after the last read, as the results above are read by file name from the run's output.
  simulation.cleanup();
}

}  // namespace
}  // namespace cvn
