/*
 * Checks the Simulation facade and SimulationResult without launching a simulator. Option and
 * parameter tests compare the text of the exception thrown for each bad input. Batch tests inject
 * a factory for in-process EchoSession objects, so case values travel through the evaluator into a
 * session and come back in the result's detail, while a shared counter shows how many sessions
 * were started. Result tests build a TaskResult by hand and, where data is read, point it at small
 * files in a temporary directory.
 */
#include "workflow/simulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/temp_dir.h"
#include "support/exception_text.h"

namespace cvn {
namespace {

using testing::what_of;

// Every field here passes validation, so a test can spoil one field and know which check answered.
// The two workers are what the start counts of 2 and 4 further down rest on.
SimulationOptions valid_options(const std::string& base = "base") {
  SimulationOptions options;
  options.netlist_path = "circuit.scs";
  options.workers = 2;
  options.work_dir_base = base;
  options.timeout_seconds = 30;
  options.restart_attempts = 1;
  return options;
}

// Echoes the case back in its detail, so a test can see what the session got.
class EchoSession : public SimulatorSession {
 public:
  // The counter is held by reference and shared by all sessions of one factory, so it has to
  // outlive them. Being atomic, it also counts correctly when sessions start on different threads.
  EchoSession(std::uint64_t id, std::string dir, std::atomic<int>& starts)
      : id_(id), dir_(std::move(dir)), starts_(starts) {}
  void start() override { ++starts_; }
  TaskResult run(const Case& parameters, std::chrono::seconds) override {
    std::string detail;
    // std::to_string prints six decimals, so x = 2.0 becomes "x=2.000000;", the form the
    // assertions compare with.
    for (const auto& [name, value] : parameters) detail += name + "=" + std::to_string(value) + ";";
    if (parameters.count("fail")) return TaskResult::failure(TaskStatus::SIMULATION_FAILED, "", "", 1);
    return TaskResult::success(dir_, detail);
  }
  void stop(bool) noexcept override {}
  std::uint64_t worker_id() const noexcept override { return id_; }
  const std::string& work_dir() const noexcept override { return dir_; }

 private:
  std::uint64_t id_;
  std::string dir_;
  std::atomic<int>& starts_;
};

// The returned factory captures the counter by reference: declare the counter before the
// Simulation that uses the factory, so that it is destroyed after it.
SessionFactory echo_factory(std::atomic<int>& starts) {
  return [&starts](std::uint64_t id, const EvaluatorOptions&, const std::string& dir) {
    return std::make_unique<EchoSession>(id, dir, starts);
  };
}

// Each row spoils a fresh copy of the valid options. The first row spoils two fields and expects
// the netlist message, which pins that check ahead of the one on workers; the other rows spoil one
// field each.
TEST(SimulationOptions, ChecksInOrder) {
  struct Row {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so a row cannot depend on
    // local state.
    void (*change)(SimulationOptions&);
    const char* message;
  };
  const Row rows[] = {
      {"netlist first", [](SimulationOptions& o) { o.netlist_path = ""; o.workers = 0; },
       "netlist_path must not be empty"},
      {"workers", [](SimulationOptions& o) { o.workers = 0; }, "workers must be positive"},
      {"base", [](SimulationOptions& o) { o.work_dir_base = ""; }, "work_dir_base must not be empty"},
      {"timeout", [](SimulationOptions& o) { o.timeout_seconds = 0; },
       "timeout_seconds must be positive"},
      {"restarts", [](SimulationOptions& o) { o.restart_attempts = -1; },
       "restart_attempts must be >= 0"},
      {"simulator", [](SimulationOptions& o) { o.simulator = static_cast<SimulatorKind>(5); },
       "unsupported simulator"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SimulationOptions options = valid_options();
    row.change(options);
    EXPECT_EQ(what_of([&] { Simulation simulation(options); }), row.message);
  }
  // The options are valid here, so only the null factory can be the cause of the exception.
  EXPECT_EQ(what_of([] { (void)make_simulation_for_session_factory(valid_options(), nullptr); }),
            "session factory is required");
}

TEST(Simulation, WorkspaceRootIsFixedAtConstruction) {
  SimulationOptions named = valid_options();
  named.workspace_namespace = "ns";
  EXPECT_EQ(Simulation(named).workspace_root(), "base/ns");
  // With no namespace given, equal options must still lead to different roots, or two simulations
  // would share one workspace. The generated namespace is visible through options().
  const Simulation a(valid_options());
  const Simulation b(valid_options());
  EXPECT_NE(a.workspace_root(), b.workspace_root());
  EXPECT_FALSE(a.options().workspace_namespace.empty());
}

TEST(Simulation, ParameterDeclarations) {
  Simulation simulation(valid_options());
  // r has a default and may be left out of a case; c has none, so each case must supply it.
  simulation.add_parameter("r", 1000.0);
  simulation.add_parameter("c");
  EXPECT_EQ(what_of([&] { simulation.add_parameter("r"); }), "parameter is already declared: r");
  EXPECT_EQ(what_of([&] { simulation.add_parameter("c", 1.0); }), "parameter is already declared: c");
  EXPECT_EQ(what_of([&] { simulation.add_parameter(""); }), "parameter name must not be empty");
  EXPECT_EQ(what_of([&] {
              simulation.add_parameter("x", std::numeric_limits<double>::infinity());
            }),
            "parameter default value must be finite: x");

  // The given c is kept and the absent r is filled in with 1000.0.
  const std::vector<Case> normalized = simulation.normalize_cases({{{"c", 1e-12}}});
  EXPECT_EQ(normalized.at(0), (Case{{"c", 1e-12}, {"r", 1000.0}}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<Case> batch;
    const char* message;
  };
  // The index in a message is the case's position in the batch, counted from 0. In the third row c
  // is missing too, yet the undeclared name is reported, and a comes before b although b is
  // written first.
  const Row rows[] = {
      {{{}}, "simulation case 0: missing required parameter: c"},
      {{{{"c", 1}}, {{"c", 1}, {"x", 2}}}, "simulation case 1: undeclared parameter: x"},
      {{{{"b", 1}, {"a", 1}}}, "simulation case 0: undeclared parameter: a"},
      {{{{"c", nan}}}, "simulation case 0: parameter value must be finite: c"},
      {{{{"c", 1}}, {{"c", 1}}, {{"r", -std::numeric_limits<double>::infinity()}, {"c", 1}}},
       "simulation case 2: parameter value must be finite: r"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(what_of([&] { (void)simulation.normalize_cases(row.batch); }), row.message);
  }
}

TEST(Simulation, RunsOnInjectedSessionsAndCreatesTheEvaluatorOnFirstUse) {
  std::atomic<int> starts{0};
  Simulation simulation = make_simulation_for_session_factory(valid_options(), echo_factory(starts));
  simulation.add_parameter("x", 1.0);
  EXPECT_TRUE(simulation.run({}).empty());
  EXPECT_EQ(starts, 0);  // an empty batch starts nothing

  EXPECT_THROW((void)simulation.run({{{"y", 1.0}}}), std::invalid_argument);
  EXPECT_EQ(starts, 0);  // a bad case runs no case at all

  // The middle case is empty and takes the default 1.0; its place also shows that results keep the
  // order of the batch.
  const auto results = simulation.run({{{"x", 2.0}}, {}, {{"x", 3.0}}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].detail(), "x=2.000000;");
  EXPECT_EQ(results[1].detail(), "x=1.000000;");
  EXPECT_EQ(results[2].detail(), "x=3.000000;");
  EXPECT_TRUE(results[0].ok());
  // Three cases ran on two sessions, one per worker, so a session serves more than one case.
  EXPECT_EQ(starts, 2);

  // The second call checks that cleanup may be repeated when nothing is left to release.
  simulation.cleanup();
  simulation.cleanup();
  // Even a single case starts both workers of the new evaluator: 2 + 2 = 4.
  EXPECT_EQ(simulation.run({{}}).size(), 1u);
  EXPECT_EQ(starts, 4);  // a fresh evaluator after cleanup

  Simulation moved(std::move(simulation));
  EXPECT_EQ(moved.run({{}}).size(), 1u);
  EXPECT_EQ(starts, 4);  // the evaluator moved along
}

TEST(SimulationResult, AccessorsAndTheTaskCheck) {
  // A default TaskResult counts as an exception without a message, so the read error below ends
  // without a colon and detail.
  const SimulationResult empty{TaskResult{}};
  EXPECT_EQ(empty.status(), TaskStatus::EXCEPTION);
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.read_ac("out", "ac.ac").message, "simulation task did not succeed");

  const SimulationResult transport{TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, "w", "m", 0)};
  EXPECT_EQ(transport.status_text(), "transport_failure");
  // The task's message "m" is appended after a colon, and each reader has to return this same text
  // before it looks for files.
  const std::string expected = "simulation task did not succeed: m";
  EXPECT_EQ(transport.result_directory().message, expected);
  EXPECT_EQ(transport.read_dc("out").message, expected);
  EXPECT_EQ(transport.read_dc_sweep("dc", "out", "dc.dc").message, expected);
  EXPECT_EQ(transport.read_ac("out", "ac.ac").message, expected);
  const auto tran = transport.read_tran("out", "tran.tran");
  EXPECT_EQ(tran.status, ResultStatus::INVALID_INPUT);
  EXPECT_EQ(tran.message, expected);

  const SimulationResult ok{TaskResult::success("w", "")};
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.work_dir(), "w");
  EXPECT_EQ(ok.message(), "");
}

TEST(SimulationResult, NgspiceBranchReadsTheFixtureFiles) {
  testing::TempDir dir;
  // The columns are frequency, real part and imaginary part.
  dir.write("rc_ac.out", "1.0e+06 0.5 -0.5\n1.0e+07 0.1 -0.3\n");
  dir.write("other.out", "1 2 3\n");
  TaskResult task = TaskResult::success(dir.path(), "");
  // The format set here selects the reader, so it must be set before the task is wrapped in a
  // SimulationResult.
  task.result_format = ResultFormat::NSPICE_WRDATA;
  const SimulationResult result(task);

  const auto ac = result.read_ac("v(out)", "ac.ac");
  ASSERT_TRUE(ac.ok()) << ac.message;
  EXPECT_EQ(ac.data.frequency_hz, (std::vector<double>{1e6, 1e7}));
  // Both "ac.ac" and an empty name lead to rc_ac.out, whereas "other.out" is opened under its own
  // name and gives its third column, 3.0.
  EXPECT_EQ(result.read_ac("v(out)", "").data.real, (std::vector<double>{0.5, 0.1}));
  EXPECT_EQ(result.read_ac("v(out)", "other.out").data.imag, (std::vector<double>{3.0}));
  // No transient file was written, so the error reveals the name that "tran.tran" is mapped to.
  EXPECT_EQ(result.read_tran("v(out)", "tran.tran").message,
            "ngspice wrdata file was not found: " + dir.path() + "/rc_tran.out");
  EXPECT_EQ(result.read_dc("anything").status, ResultStatus::UNSUPPORTED_FORMAT);
  EXPECT_EQ(result.read_dc("anything").message,
            "Ngspice wrdata scalar DC reading is not supported by the workflow facade");
  const auto directory = result.result_directory();
  EXPECT_EQ(directory.data.path, dir.path());
  EXPECT_FALSE(directory.data.found_raw_directory);

  TaskResult no_dir = TaskResult::success("", "");
  no_dir.result_format = ResultFormat::NSPICE_WRDATA;
  EXPECT_EQ(SimulationResult(no_dir).result_directory().message, "work_dir must not be empty");
}

TEST(SimulationResult, SpectreBranchReadsTheRawDirectory) {
  testing::TempDir dir;
  // The slash puts the file into a run.raw subdirectory, which is what found_raw_directory reports
  // below.
  dir.write("run.raw/dcOp.dc",
            "HEADER\n\"PSFversion\" \"1.00\"\nTYPE\n\"V\" FLOAT DOUBLE PROP(\n\"key\" \"node\"\n)\n"
            "VALUE\n\"out\" \"V\" 1.25\nEND\n");
  TaskResult task = TaskResult::success(dir.path(), "");
  task.result_format = ResultFormat::PSF_ASCII;
  const SimulationResult result(task);
  const auto directory = result.result_directory();
  EXPECT_TRUE(directory.data.found_raw_directory);
  const auto value = result.read_dc("out");
  ASSERT_TRUE(value.ok()) << value.message;
  // 1.25 has an exact binary form, so comparing with plain equality is sound.
  EXPECT_EQ(value.data.value, 1.25);
}

}  // namespace
}  // namespace cvn
