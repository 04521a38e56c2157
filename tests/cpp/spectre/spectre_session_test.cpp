/*
 * Drives SpectreSession through start-up, runs, timeouts, restarts, interrupts and stop, against
 * an emulator program or small shell scripts. Environment variables select the program and its
 * faults, so they have to be set before the session spawns it. The emulator records its pid at
 * each start, and counting those lines shows whether a process was reused or replaced. Result
 * files are read back and compared with circuit formulas worked out in the tests. After each test
 * the fixture checks that no child process remains.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "sessions/spectre_session.h"
#include "spectre/spectre_test_support.h"
#include "support/child_processes.h"
#include "support/exception_text.h"
#include "support/temp_dir.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using cvn::testing::ScopedEnv;
using cvn::testing::TempDir;

// Counts newline characters, so an unfinished last line is left out: "1\n2\n" gives 2, "1\n2"
// gives 1.
int count_lines(const std::string& text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines;
}

// A text shorter than the prefix compares unequal and gives false. An empty prefix matches any
// text, which the table rows with an empty message_prefix rely on.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class SpectreSessionTest : public ::testing::Test {
 protected:
  SpectreSessionTest() {
    set_env("CORVANTIDE_SPECTRE", cvn::testing::spectre_emulator_path());
    // Values inherited from the surrounding shell would inject faults or delays into tests that
    // expect none.
    for (const char* name : {"CORVANTIDE_EMULATOR_FAULT", "CORVANTIDE_EMULATOR_DELAY",
                             "CORVANTIDE_EMULATOR_START_FAILURES", "CORVANTIDE_EMULATOR_TRIVIAL",
                             "CORVANTIDE_EMULATOR_INPUT_LOG"}) {
      set_env(name, std::nullopt);
    }
    set_env("CORVANTIDE_EMULATOR_PID_FILE", pid_file());
  }

  // Runs after the test body has returned, so its local sessions are already destroyed. A child
  // still listed here is one that a session did not reap.
  void TearDown() override {
    EXPECT_EQ(cvn::testing::child_processes(), std::vector<int>{})
        << "a child process of the test was left behind";
  }

  // Holds the setting until the fixture is destroyed, whereas a local ScopedEnv covers only its
  // own block.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  [[nodiscard]] std::string pid_file() const { return temp_.file("emulator.pids"); }
  // How many emulator processes have started so far.
  [[nodiscard]] int starts() const { return count_lines(cvn::testing::read_text_file(pid_file())); }

  // The start-up tests use timeout_seconds as the limit of the handshake, while each run call
  // brings its own limit. restart_attempts counts the starts allowed beyond the first, so 1
  // permits two processes for a case.
  [[nodiscard]] EvaluatorOptions options(int timeout_seconds = 20, int restart_attempts = 1) const {
    EvaluatorOptions result;
    result.netlist_path = cvn::testing::spectre_rc_netlist_path();
    result.timeout_seconds = timeout_seconds;
    result.restart_attempts = restart_attempts;
    return result;
  }

  // Only constructs the session. A test calls start itself or leaves it to run, which starts a
  // process when there is none. Sessions with different names work in different directories.
  [[nodiscard]] std::unique_ptr<SpectreSession> session(const EvaluatorOptions& opts,
                                                        const std::string& name = "worker_0") const {
    return std::make_unique<SpectreSession>(0, opts, temp_.file(name));
  }

  [[nodiscard]] std::string raw_file(const std::string& name,
                                     const std::string& worker = "worker_0") const {
    return temp_.file(worker + "/rc_lowpass.raw/" + name);
  }

  // Declared before env_, so it is destroyed after the settings that name files inside it.
  TempDir temp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SpectreSessionTest, HandshakeRequestsTheCircuitHandleAndStopSendsTheQuitRequest) {
  // Must come before start, because the child gets its environment when it is spawned.
  set_env("CORVANTIDE_EMULATOR_INPUT_LOG", temp_.file("input.log"));
  auto spectre = session(options());
  spectre->start();
  EXPECT_TRUE(spectre->ready());
  EXPECT_GT(spectre->pid(), 0);
  EXPECT_GE(spectre->stdin_fd(), 0);
  EXPECT_EQ(spectre->result_format(), ResultFormat::PSF_ASCII);  // rawfmt=psfascii
  EXPECT_NE(spectre->recent_output_text().find("Entering Skill interactive front end"),
            std::string::npos);
  spectre->start();  // already ready: nothing happens
  EXPECT_EQ(starts(), 1);

  spectre->stop(true);
  EXPECT_FALSE(spectre->ready());
  EXPECT_EQ(spectre->pid(), -1);
  EXPECT_EQ(spectre->stdin_fd(), -1);
  EXPECT_EQ(spectre->stdout_fd(), -1);
  // The emulator logs every line it reads; it saw the handle request, then the quit request.
  EXPECT_EQ(cvn::testing::read_text_file(temp_.file("input.log")),
            "(setq top (sclGetCircuit \"\"))\n(sclQuit)\n");
  spectre->stop(true);  // idle: only resets the fields
  // An idle session has no pipe to write to, so even an empty command is refused.
  EXPECT_FALSE(spectre->write_command(""));
}

TEST_F(SpectreSessionTest, StartFailuresThrowTheirMessageAndLeaveTheSessionIdle) {
  struct Row {
    const char* fault;
    int timeout_seconds;
    std::string expected_prefix;
    std::string expected_part;
  };
  // An empty expected_part is found in any message, so those rows check the prefix alone. The " |
  // " in the second row shows that several remembered lines were joined.
  const std::vector<Row> rows = {
      {"exit_at_start", 20,
       "Spectre exited before interactive handshake; recent_output=emulator: exiting at start",
       ""},
      {"no_banner", 2, "Spectre handshake timed out; recent_output=", " | Reading file:  "},
      // The banner arrives line by line, too slowly for a one-second limit.
      {"slow_banner", 1, "Spectre handshake timed out; recent_output=", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // These two last for one row. They are declared before the session, so they are still in force
    // when it is destroyed.
    ScopedEnv fault("CORVANTIDE_EMULATOR_FAULT", std::string(row.fault));
    ScopedEnv delay("CORVANTIDE_EMULATOR_DELAY", std::string("0.4"));
    auto spectre = session(options(row.timeout_seconds));
    std::string message;
    try {
      spectre->start();
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    EXPECT_TRUE(starts_with(message, row.expected_prefix)) << message;
    EXPECT_NE(message.find(row.expected_part), std::string::npos) << message;
    EXPECT_FALSE(spectre->ready());
    EXPECT_EQ(spectre->pid(), -1);
    EXPECT_EQ(spectre->stdin_fd(), -1);
    EXPECT_EQ(spectre->stdout_fd(), -1);
  }
}

TEST_F(SpectreSessionTest, ProgramThatCannotBeExecutedFailsAsAnEarlyExit) {
  // With the variable unset and PATH naming a directory without the program, the lookup has to
  // fail. No line was ever printed, hence "no output", and the cause follows after "error=".
  ScopedEnv no_env("CORVANTIDE_SPECTRE", std::nullopt);
  ScopedEnv empty_path("PATH", temp_.path());  // no "spectre" anywhere
  auto spectre = session(options());
  try {
    spectre->start();
    FAIL() << "start() succeeded without a Spectre";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Spectre exited before interactive handshake; recent_output=no output; "
                 "error=spectre executable was not found; set CORVANTIDE_SPECTRE or update PATH");
  }
  EXPECT_EQ(spectre->stdin_fd(), -1);
}

TEST_F(SpectreSessionTest, MarkerInsideALineCompletesTheHandshakeAndOutputIsRemembered) {
  // The script prints the marker in the middle of a line and then a "> " prompt without a newline.
  // The handshake must accept the first, and the second must not show up in the remembered output,
  // as it is no finished line. The loop then keeps the process alive until the quit request.
  const std::string fake = temp_.script(
      "fake_spectre",
      "printf 'first line\\r\\n\\n\\nbanner: Entering Skill interactive front end (sort of)\\n> '\n"
      "while read -r line; do [ \"$line\" = '(sclQuit)' ] && exit 0; done");
  ScopedEnv program("CORVANTIDE_SPECTRE", fake);
  auto spectre = session(options());
  spectre->start();
  EXPECT_TRUE(spectre->ready());
  // The carriage return is dropped and empty lines are not remembered.
  EXPECT_EQ(spectre->recent_output_text(),
            "first line | banner: Entering Skill interactive front end (sort of)");
  spectre->stop(true);
}

TEST_F(SpectreSessionTest, RecentOutputKeepsTheLastTwelveLines) {
  auto spectre = session(options());
  EXPECT_EQ(spectre->recent_output_text(), "no output");
  spectre->remember_output("");
  EXPECT_EQ(spectre->recent_output_text(), "no output");
  // Thirteen lines go into twelve places, so line1 drops out and line2 to line13 remain. The empty
  // string above took no place.
  for (int i = 1; i <= 13; ++i) spectre->remember_output("line" + std::to_string(i));
  std::string expected;
  for (int i = 2; i <= 13; ++i) expected += (i > 2 ? " | line" : "line") + std::to_string(i);
  EXPECT_EQ(spectre->recent_output_text(), expected);
}

TEST_F(SpectreSessionTest, EmptyWorkDirCannotBeCreated) {
  // Only the start of the message is compared, which leaves the wording after the prefix open.
  SpectreSession spectre(0, options(), "");
  try {
    spectre.start();
    FAIL() << "start() succeeded with an empty work_dir";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(starts_with(error.what(), "failed to create Spectre worker directory: "));
  }
}

TEST_F(SpectreSessionTest, CircuitHandleThatCannotBeWrittenFailsTheStart) {
  // Closes its input before the marker: the handle request meets a pipe with
  // no reader. The test process keeps the default SIGPIPE disposition.
  ::signal(SIGPIPE, SIG_DFL);
  // The sleep keeps the process alive for a moment after the marker, so the handle request meets a
  // closed pipe and not yet an exited program.
  const std::string fake = temp_.script(
      "fake_spectre", "exec 0<&-\necho 'Entering Skill interactive front end'\nsleep 0.2");
  ScopedEnv program("CORVANTIDE_SPECTRE", fake);
  auto spectre = session(options());
  try {
    spectre->start();
    FAIL() << "start() succeeded";
  } catch (const std::runtime_error& error) {
    // Under the default SIGPIPE disposition an unprotected write would end the whole test program.
    // Arriving here shows that the write came back as an error.
    EXPECT_STREQ(error.what(), "failed to initialize Spectre circuit handle");
  }
  EXPECT_FALSE(spectre->ready());
  EXPECT_EQ(spectre->pid(), -1);
}

TEST_F(SpectreSessionTest, CommandToAProcessThatHasGoneIsATransportFailureNotASignal) {
  ::signal(SIGPIPE, SIG_DFL);
  auto spectre = session(options());
  spectre->start();
  const pid_t first = spectre->pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  siginfo_t info{};
  // Wait for its death without reaping it, so the session still believes it ready.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);

  // run_once makes a single attempt even though the options allow one restart, so the failed write
  // reaches the caller as it is. The restart rule belongs to run.
  const TaskResult dispatched = spectre->run_once({{"r", 1e3}}, 5s);
  EXPECT_EQ(dispatched.status, TaskStatus::TRANSPORT_FAILURE);
  EXPECT_EQ(dispatched.message, "failed to dispatch Spectre run command");

  // run() notices the dead process and starts a new one.
  const TaskResult rerun = spectre->run({{"r", 1e3}}, 20s);
  EXPECT_EQ(rerun.status, TaskStatus::SUCCESS) << rerun.message;
  EXPECT_NE(spectre->pid(), first);
  EXPECT_EQ(starts(), 2);
}

TEST_F(SpectreSessionTest, RcLowPassHasItsCornerAtOneOverTwoPiRc) {
  auto spectre = session(options());
  spectre->start();
  struct Row {
    double r_ohm;
    double c_f;
    double vbias_v;
  };
  // Two different circuits in a row on one process: each result must be its own run's.
  int case_index = 0;
  // The first row has r*c = 1 us and a corner near 159.2 kHz, the second 1.034 us and about 153.9
  // kHz. They differ by 3.4 %, far beyond the 0.5 % tolerance, so results left over from the
  // previous run would fail. The third row repeats r and c of the first and changes only the bias,
  // which the divider checks below catch.
  for (const Row& row : {Row{1e3, 1e-9, 2.0}, Row{4.7e3, 220e-12, 3.0}, Row{1e3, 1e-9, 1.0}}) {
    SCOPED_TRACE("r=" + std::to_string(row.r_ohm) + " c=" + std::to_string(row.c_f));
    const TaskResult result =
        spectre->run({{"c", row.c_f}, {"r", row.r_ohm}, {"vbias", row.vbias_v}}, 20s);
    ASSERT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.detail, "");
    // Each success names a snapshot of its own result files, .raw folder included.
    EXPECT_EQ(result.work_dir, temp_.file("worker_0/cases/" + std::to_string(case_index++)));
    EXPECT_EQ(result.result_format, ResultFormat::PSF_ASCII);
    const auto raw_file = [&](const std::string& name) {
      return result.work_dir + "/rc_lowpass.raw/" + name;
    };

    const double tau_s = row.r_ohm * row.c_f;
    const double corner_hz = 1.0 / (2.0 * std::numbers::pi * tau_s);
    const auto ac = cvn::testing::read_swept_signal(raw_file("ac.ac"), "freq", "out");
    ASSERT_GT(ac.values.size(), 100u);
    EXPECT_NEAR(cvn::testing::minus_3db_frequency(ac) / corner_hz, 1.0, 0.005);

    // Step response: 1 - 1/e of the step after one time constant.
    const auto tran = cvn::testing::read_swept_signal(raw_file("tran.tran"), "time", "out");
    ASSERT_GT(tran.values.size(), 100u);
    // Finds the first sample at or after one time constant. The expected value is computed at that
    // sample's own time and not at tau, so the spacing of the time points adds no error.
    std::size_t at_tau = 0;
    while (at_tau < tran.sweep.size() && tran.sweep[at_tau] < tau_s) ++at_tau;
    ASSERT_LT(at_tau, tran.sweep.size());
    EXPECT_NEAR(tran.values[at_tau].real(), 1.0 - std::exp(-tran.sweep[at_tau] / tau_s), 0.01);

    // The divider: mid is half of bias, at the operating point and along the sweep.
    bool found_mid = false;
    for (const auto& entry : cvn::testing::read_psf_values(raw_file("dcOp.dc"))) {
      if (entry.name == "mid") {
        found_mid = true;
        EXPECT_NEAR(entry.value.real(), row.vbias_v / 2.0, 1e-9);
      }
    }
    EXPECT_TRUE(found_mid);
    const auto sweep = cvn::testing::read_swept_signal(raw_file("dc.dc"), "dc", "mid");
    ASSERT_EQ(sweep.values.size(), 11u);
    // The sweep ends at vbias, so its last point tells the runs apart too: mid is 1.0, 1.5 and 0.5
    // V in the three cases.
    EXPECT_NEAR(sweep.sweep.back(), row.vbias_v, 1e-12);
    for (std::size_t i = 0; i < sweep.values.size(); ++i) {
      EXPECT_NEAR(sweep.values[i].real(), sweep.sweep[i] / 2.0, 1e-9);
    }
  }
  EXPECT_EQ(starts(), 1);  // one process served every case
}

TEST_F(SpectreSessionTest, EmulatorComputesControlledSourcesAndParameterSweeps) {
  // 1 mA into rl gives a = iin*rl; b = g*a; gm*b flows into rl || 1k at c.
  EvaluatorOptions opts = options();
  opts.netlist_path = temp_.write(
      "controlled.scs",
      "// controlled sources\nsimulator lang=spectre\nparameters g=2 rl=1k iin=1m\n"
      "I1 (0 a) isource dc=iin\nR1 (a 0) resistor r=rl\nE1 (b 0 a 0) vcvs gain=g\n"
      "G1 (0 c b 0) vccs gm=1m\nR2 (c 0) resistor r=rl\nL1 (c d) inductor l=1u\n"
      "R3 (d 0) resistor r=1k\nop dc\nsw dc param=g start=0 stop=4 step=1\n"
      "o options rawfmt=psfascii\n");
  auto spectre = session(opts);
  const TaskResult result = spectre->run({{"rl", 2e3}}, 20s);
  ASSERT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
  // At DC the inductor is a short, so R3 lies in parallel with R2. With rl = 2k, a is 1 mA * 2k =
  // 2 V; for g = 2, b is 4 V, the source gives 4 mA, and 2k || 1k = 666.7 ohm makes c about 2.667
  // V. The 2k comes from the case and replaces the netlist's 1k.
  const auto c_of = [](double g) { return 1e-3 * g * (1e-3 * 2e3) * (2e3 * 1e3 / (2e3 + 1e3)); };
  const std::string raw = temp_.file("worker_0/controlled.raw/");
  for (const auto& entry : cvn::testing::read_psf_values(raw + "dcOp.dc")) {
    if (entry.name == "c") {
      EXPECT_NEAR(entry.value.real(), c_of(2.0), 1e-9);
    }
  }
  const auto sweep = cvn::testing::read_swept_signal(raw + "dc.dc", "g", "c");
  // From 0 to 4 in steps of 1 with both ends included makes five points. The swept g replaces the
  // netlist's value of 2.
  ASSERT_EQ(sweep.values.size(), 5u);
  for (std::size_t i = 0; i < sweep.values.size(); ++i) {
    EXPECT_NEAR(sweep.values[i].real(), c_of(sweep.sweep[i]), 1e-9);
  }
}

TEST_F(SpectreSessionTest, RelativePathsAreHandedToSpectreAbsolute) {
  // A relative netlist and work_dir, as the default workspace gives them.
  std::filesystem::copy_file(cvn::testing::spectre_rc_netlist_path(), temp_.file("rc_lowpass.scs"));
  // The current directory belongs to the whole process and has to be restored. The checks before
  // the restore are EXPECT and not ASSERT, because an early return would leave later tests in a
  // directory that has been deleted.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(temp_.path());
  EvaluatorOptions opts = options();
  opts.netlist_path = "rc_lowpass.scs";
  {
    // The session reports its paths as they were given, double slash included, while the result
    // files must still land under the test's own directory.
    SpectreSession spectre(0, opts, "runs//slot");
    const TaskResult result = spectre.run({{"r", 2e3}}, 20s);
    EXPECT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
    EXPECT_EQ(spectre.work_dir(), "runs//slot");
    EXPECT_EQ(result.work_dir, "runs//slot/cases/0");
    EXPECT_EQ(result.result_format, ResultFormat::PSF_ASCII);
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_regular_file(temp_.file("runs/slot/rc_lowpass.raw/ac.ac")));
}

TEST_F(SpectreSessionTest, RunFailuresAndTheRestartPolicy) {
  struct Row {
    const char* what;
    Case extra;                // reserved parameters that inject a fault into the run
    const char* start_failures;  // starts that exit at once, in this work_dir
    int restart_attempts;
    TaskStatus status;
    std::string message_prefix;
    std::string message_part;
    int starts;     // processes started for the case
    bool ready;     // the process stays for the next case
  };
  const std::string exited = "Spectre process exited before run completion; recent_output=";
  const std::string early = "Spectre exited before interactive handshake; recent_output=";
  const std::string nil = "Spectre run returned nil; recent_output=";
  // Crashes and early exits are retried up to restart_attempts; a failure that the simulator
  // itself reports is final and keeps the process. Two crashes with one restart fail after 2
  // starts, with two restarts they succeed on the third, and -3 acts like 0. In the last row the
  // completion line with 10 errors ends nothing, so the case ends at the nil after the peak memory
  // line.
  const std::vector<Row> rows = {
      {"crash, no restart", {{"__crash", 1}}, "0", 0, TaskStatus::TRANSPORT_FAILURE, exited,
       "emulator: crashing as requested", 1, false},
      {"crash once, one restart", {{"__crash", 1}}, "0", 1, TaskStatus::SUCCESS, "", "", 2, true},
      {"crash twice, one restart", {{"__crash", 2}}, "0", 1, TaskStatus::TRANSPORT_FAILURE,
       exited, "emulator: crashing as requested", 2, false},
      {"crash twice, two restarts", {{"__crash", 2}}, "0", 2, TaskStatus::SUCCESS, "", "", 3,
       true},
      {"negative restarts count as none", {{"__crash", 1}}, "0", -3, TaskStatus::TRANSPORT_FAILURE,
       exited, "", 1, false},
      {"start fails, no restart", {}, "1", 0, TaskStatus::TRANSPORT_FAILURE,
       early + "emulator: exiting at start as requested", "", 1, false},
      {"start fails once, one restart", {}, "1", 1, TaskStatus::SUCCESS, "", "", 2, true},
      {"start fails twice, two restarts", {}, "2", 2, TaskStatus::SUCCESS, "", "", 3, true},
      {"run returns nil: not retried", {{"__nil", 1}}, "0", 2, TaskStatus::SIMULATION_FAILED, nil,
       "*Error* the run was made to fail | Time used", 1, true},
      {"10 errors is not success", {{"__errors", 10}}, "0", 2, TaskStatus::SIMULATION_FAILED, nil,
       "spectre completes with 10 errors, 0 warnings, and 0 notices. | Peak resident memory", 1,
       true},
  };
  int slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScopedEnv failures("CORVANTIDE_EMULATOR_START_FAILURES", std::string(row.start_failures));
    ScopedEnv trivial("CORVANTIDE_EMULATOR_TRIVIAL", std::string("1"));
    // The pid file grows over all rows, so each row compares the difference and not the total.
    const int before = starts();
    // Start failures are counted per work directory, so a slot name used twice would carry one
    // row's count into the next.
    const std::string name = "slot_" + std::to_string(slot++);
    auto spectre = session(options(20, row.restart_attempts), name);
    Case parameters = row.extra;
    parameters["r"] = 1e3;
    const TaskResult result = spectre->run(parameters, 20s);
    EXPECT_EQ(result.status, row.status) << result.message;
    EXPECT_TRUE(starts_with(result.message, row.message_prefix)) << result.message;
    EXPECT_NE(result.message.find(row.message_part), std::string::npos) << result.message;
    // A success names its snapshot; a failure keeps the slot's directory.
    EXPECT_EQ(result.work_dir, temp_.file(row.status == TaskStatus::SUCCESS ? name + "/cases/0" : name));
    // The exit code stays 0 in the failed rows as well, so callers have to look at the status.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(starts() - before, row.starts);
    EXPECT_EQ(spectre->ready(), row.ready);
    if (row.ready) {
      // The next case runs on the same process.
      const TaskResult next = spectre->run({{"r", 2e3}}, 20s);
      EXPECT_EQ(next.status, TaskStatus::SUCCESS) << next.message;
      EXPECT_EQ(starts() - before, row.starts);
    }
  }
}

TEST_F(SpectreSessionTest, ClosingLinesOfARunDoNotEndTheNextCase) {
  // A success prints its completion line, then "Peak resident memory used"
  // and "t". Were those left in the pipe, the next case would read them as
  // its own successful end before its run had started.
  set_env("CORVANTIDE_EMULATOR_TRIVIAL", std::string("1"));
  // With no restarts allowed, a lost process would fail its case and not be replaced unnoticed.
  auto spectre = session(options(20, 0));
  ASSERT_EQ(spectre->run({{"r", 1e3}}, 20s).status, TaskStatus::SUCCESS);
  // A failing case directly after a good one exposes leftovers: a stale completion line or "t"
  // would turn this result into SUCCESS.
  const TaskResult failed = spectre->run({{"__nil", 1}, {"r", 1e3}}, 20s);
  EXPECT_EQ(failed.status, TaskStatus::SIMULATION_FAILED) << failed.message;
  EXPECT_EQ(spectre->run({{"r", 2e3}}, 20s).status, TaskStatus::SUCCESS);
  EXPECT_EQ(starts(), 1);
}

TEST_F(SpectreSessionTest, HungRunTimesOutWithoutRetryAndTheWholeGroupIsKilled) {
  // A launcher that starts the simulator as its child: the kill must reach both.
  set_env("CORVANTIDE_EMULATOR_FAULT", std::string("wrapper"));
  auto spectre = session(options(20, 2));
  spectre->start();
  const TaskResult hung = spectre->run({{"__hang", 1}, {"r", 1e3}}, 2s);
  EXPECT_EQ(hung.status, TaskStatus::TIMEOUT);
  EXPECT_TRUE(starts_with(hung.message, "Spectre run timed out; recent_output=")) << hung.message;
  EXPECT_NE(hung.message.find("emulator: hanging as requested"), std::string::npos);
  EXPECT_FALSE(spectre->ready());
  ASSERT_EQ(starts(), 1);  // not retried
  // The pid file holds the emulator's pid, that of the launcher's child, whereas the session knows
  // the launcher. The check above guarantees one line, and stoi stops at its newline.
  const int simulator = std::stoi(cvn::testing::read_text_file(pid_file()));
  EXPECT_TRUE(cvn::testing::process_is_gone(simulator)) << "the wrapper's child still runs";

  // The next case starts a fresh process.
  const TaskResult next = spectre->run({{"r", 1e3}}, 20s);
  EXPECT_EQ(next.status, TaskStatus::SUCCESS) << next.message;
  EXPECT_EQ(starts(), 2);
}

TEST_F(SpectreSessionTest, OutputTricklingWithoutEndCannotOutlastTheTimeLimit) {
  // One byte every 0.3 s: each byte arrives within the one-second read wait,
  // so only the run's deadline can end the wait.
  set_env("CORVANTIDE_EMULATOR_TRIVIAL", std::string("1"));
  auto spectre = session(options(20, 1));
  spectre->start();
  const auto begin = std::chrono::steady_clock::now();
  const TaskResult slow = spectre->run({{"__slow", 0.3}}, 1s);
  EXPECT_EQ(slow.status, TaskStatus::TIMEOUT) << slow.message;
  // Far above the one-second limit, to leave time for killing the process on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);  // bounded, not a hang
  EXPECT_EQ(starts(), 1);
}

TEST_F(SpectreSessionTest, UnknownParameterIsAnErrorThatEndsInTheTimeLimit) {
  // The front end answers an error and nil but never runs, so no completion
  // line comes; the case ends at its time limit with the error in the message.
  set_env("CORVANTIDE_EMULATOR_TRIVIAL", std::string("1"));
  auto spectre = session(options(20, 1));
  const TaskResult result = spectre->run({{"no_such_parameter", 1.0}}, 2s);
  // The nil answer comes with no peak memory line before it, so the classifier returns 0 and the
  // wait goes on until the limit.
  EXPECT_EQ(result.status, TaskStatus::TIMEOUT);
  EXPECT_NE(result.message.find("*Error* sclSetAttribute: argument #1 should be a parameter object"),
            std::string::npos)
      << result.message;
}

TEST_F(SpectreSessionTest, ResultFormatOfASuccessfulRun) {
  set_env("CORVANTIDE_EMULATOR_TRIVIAL", std::string("1"));
  const std::string plain = temp_.write(
      "plain.scs", "simulator lang=spectre\nparameters r=1k\nR1 (a 0) resistor r=r\nop dc\n");
  const std::string binary = temp_.write(
      "binary.scs",
      "simulator lang=spectre\nparameters r=1k\nR1 (a 0) resistor r=r\nop dc\n"
      "o options rawfmt=psfbin\n");
  struct Row {
    const char* what;
    std::string netlist;
    ResultFormat configured;
    bool psfxl_file;
    ResultFormat after_start;
    ResultFormat reported;
  };
  // After start the configured format takes precedence over the netlist's rawfmt, and with neither
  // the format is UNKNOWN. A successful run then reports UNKNOWN as BIN_PSF, and a .psfxl file
  // below the work directory overrides even a configured format.
  const std::vector<Row> rows = {
      {"psfascii netlist", cvn::testing::spectre_rc_netlist_path(), ResultFormat::UNKNOWN, false,
       ResultFormat::PSF_ASCII, ResultFormat::PSF_ASCII},
      {"psfbin netlist", binary, ResultFormat::UNKNOWN, false, ResultFormat::BIN_PSF,
       ResultFormat::BIN_PSF},
      {"no rawfmt", plain, ResultFormat::UNKNOWN, false, ResultFormat::UNKNOWN,
       ResultFormat::BIN_PSF},
      {"configured format wins", binary, ResultFormat::PSF_ASCII, false, ResultFormat::PSF_ASCII,
       ResultFormat::PSF_ASCII},
      {"psfxl file at any depth", plain, ResultFormat::PSF_ASCII, true, ResultFormat::PSF_ASCII,
       ResultFormat::PSFXL},
  };
  int slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EvaluatorOptions opts = options();
    opts.netlist_path = row.netlist;
    opts.result_format = row.configured;
    const std::string name = "format_" + std::to_string(slot++);
    // Put in place before the run and two levels down, so that only a search through
    // subdirectories can find it.
    if (row.psfxl_file) temp_.write(name + "/deep/er/tran.tran.psfxl", "x");
    auto spectre = session(opts, name);
    spectre->start();
    EXPECT_EQ(spectre->result_format(), row.after_start);
    const TaskResult result = spectre->run({{"r", 1e3}}, 20s);
    ASSERT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
    EXPECT_EQ(result.result_format, row.reported);
  }
}

TEST_F(SpectreSessionTest, EvaluatorRunsABatchOnTwoPersistentProcesses) {
  EvaluatorOptions opts = options();
  opts.num_workers = 2;
  opts.work_dir_base = temp_.file("workspace");
  opts.workspace_namespace = "ns";
  std::vector<Case> cases;
  for (const double r_ohm : {1e3, 2e3, 5e3, 10e3}) cases.push_back({{"c", 1e-9}, {"r", r_ohm}});
  {
    // Both processes are started while the evaluator is built, before any case arrives. The inner
    // block ends their life before TearDown looks for children.
    Evaluator evaluator = make_spectre_evaluator(opts);
    EXPECT_EQ(starts(), 2);
    const std::vector<TaskResult> results = evaluator.run(cases);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].status, TaskStatus::SUCCESS) << results[i].message;
      // Compares only up to the worker number, which leaves open which of the two workers took a
      // case.
      EXPECT_TRUE(starts_with(results[i].work_dir, temp_.file("workspace/ns/worker_")));
    }
    EXPECT_EQ(starts(), 2);  // no process per case
  }
}

TEST_F(SpectreSessionTest, InterruptKillsTheGroupWithoutRetryAndTheNextRunRestarts) {
  // Behind a launcher, so the kill must reach the launcher's child as well.
  set_env("CORVANTIDE_EMULATOR_FAULT", std::string("wrapper"));
  set_env("CORVANTIDE_EMULATOR_TRIVIAL", std::string("1"));
  auto spectre = session(options(60, 2));
  spectre->interrupt();  // idle: nothing to do
  spectre->start();
  ASSERT_EQ(starts(), 1);
  const int simulator = std::stoi(cvn::testing::read_text_file(pid_file()));
  // run blocks, so it gets its own thread while this one interrupts. Its 120 s limit is longer
  // than the waits below, so an end within them comes from the interrupt and not from the time
  // limit.
  auto running = std::async(std::launch::async,
                            [&] { return spectre->run({{"__hang", 1}, {"r", 1e3}}, 120s); });
  // Interrupts before the run begins are no-ops; one during the run ends it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The test cannot see when the run has begun, so it repeats the interrupt every 20 ms until the
  // run ends or 30 s have passed.
  while (running.wait_for(20ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    spectre->interrupt();
  }
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the interrupt did not end the run";
  const TaskResult interrupted = running.get();
  EXPECT_EQ(interrupted.status, TaskStatus::TRANSPORT_FAILURE);
  EXPECT_TRUE(starts_with(interrupted.message, "interrupted: the Spectre process was killed"))
      << interrupted.message;
  EXPECT_FALSE(spectre->ready());
  EXPECT_EQ(starts(), 1);  // not retried although two restarts were allowed
  EXPECT_TRUE(cvn::testing::process_is_gone(simulator)) << "the launcher's child still runs";

  // An interrupt affects only the run it ended; the next one starts a new process and finishes
  // normally.
  const TaskResult next = spectre->run({{"r", 1e3}}, 20s);
  EXPECT_EQ(next.status, TaskStatus::SUCCESS) << next.message;
  EXPECT_EQ(starts(), 2);
}

TEST_F(SpectreSessionTest, InterruptEndsAStartUpThatNeverFinishes) {
  // The front end prints its start-up lines but never the marker line.
  set_env("CORVANTIDE_EMULATOR_FAULT", std::string("no_banner"));
  // The 600 s start-up limit lies far beyond this test's own waits, so a handshake timeout cannot
  // pass for the interrupt.
  auto spectre = session(options(600, 0));
  auto starting = std::async(std::launch::async, [&] {
    return cvn::testing::what_of([&] { spectre->start(); });
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (starting.wait_for(20ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    spectre->interrupt();
  }
  ASSERT_EQ(starting.wait_for(30s), std::future_status::ready) << "the interrupt did not end it";
  EXPECT_EQ(starting.get(), "interrupted: the Spectre start-up was stopped");
  EXPECT_FALSE(spectre->ready());
  EXPECT_EQ(spectre->pid(), -1);
}

}  // namespace
}  // namespace cvn
