// Cases that follow each other on one worker: whatever a case's control
// section does to ngspice, the next case sees what a fresh `ngspice -b`
// sees, and each case's values are those ngspice -b prints for the deck.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "sessions/ngspice_worker_session.h"
#include "support/child_processes.h"
#include "support/temp_dir.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;
// R = 1k, C = 1n: the corner at 1/(2 pi R C), where the phase is -pi/4.
constexpr double kCornerHz = 1.0 / (2.0 * kPi * 1e3 * 1e-9);

std::string rc_deck(const std::string& control) {
  return "rc with a control section\n.param r=1k\nV1 in 0 dc 0 ac 1\nR1 in out {r}\nC1 out 0 1n\n"
         ".control\nac dec 50 1 1e9\n" +
         control + "\n.endc\n.end\n";
}

NgspiceWorkerOptions options_for(const std::string& netlist_path) {
  NgspiceWorkerOptions options;
  options.netlist_path = netlist_path;
  options.worker_executable = CORVANTIDE_NGSPICE_WORKER_PATH;
  options.restart_attempts = 0;
  return options;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `ngspice -b` prints for the deck, run in its folder.
std::string batch_output(const testing::TempDir& temp, const std::string& deck_name) {
  const std::string log = temp.file(deck_name + ".log");
  const std::string command =
      "cd " + temp.path() + " && ngspice -b " + deck_name + " > " + log + " 2>&1";
  (void)std::system(command.c_str());
  return read_text(log);
}

// The value of "name = value" in ngspice's output; NaN when absent.
double printed_value(const std::string& output, const std::string& name) {
  const std::regex line("(^|\\n)" + name + "\\s*=\\s*([-+0-9.eE]+)");
  std::smatch match;
  if (!std::regex_search(output, match, line)) return std::nan("");
  return std::stod(match[2].str());
}

// A scalar of the case: a one-point vector of any plot.
double scalar(const CaseOutput& output, const std::string& name) {
  for (const Plot& plot : output.data.plots) {
    const Vector* vector = plot.find(name);
    if (vector != nullptr && vector->values.size() == 1) return vector->values[0];
  }
  return std::nan("");
}

long resident_kb(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(NgspiceCaseIsolation, EachCaseSeesWhatAFreshBatchRunSees) {
  struct Row {
    const char* label;
    const char* control;  // after the deck's own `ac`
    const char* measure;  // its value, the same in every case and as ngspice -b prints it
    double expected;
    const char* log_has;      // in every case's log ("" for none)
    const char* log_has_not;  // in no case's log
    // The library's own quit tears down its vectors, as ngspice -b ends with
    // it: the value is only in what it printed.
    bool printed_only;
  };
  const Row rows[] = {
      {"a control section's units", "meas ac ph find vp(out) at=159154.94\nset units=degrees", "ph",
       -kPi / 4, "", "", false},
      {"the library's own quit", "meas ac f3 when vdb(out)=-3.0103\nunalias quit\nquit", "f3",
       kCornerHz, "", "", true},
      {"quit in a sourced script",
       "meas ac f3 when vdb(out)=-3.0103\nsource @DIR@/stop.sp\necho past-the-quit", "f3", kCornerHz, "",
       "past-the-quit", false},
      {"quit with words inside a block",
       "meas ac f3 when vdb(out)=-3.0103\nif 1\n  quit 0\nend\necho past-the-quit", "f3", kCornerHz,
       "", "past-the-quit", false},
      // Batch mode reads "at = f" as "at=f"; the corner is -3.0103 dB.
      {"a meas with blanks around its '='", "meas ac g find vdb(out) at = 159154.94", "g",
       -3.0103, "", "", false},
      {"a break outside a loop", "meas ac f3 when vdb(out)=-3.0103\nbreak\necho past-the-break",
       "f3", kCornerHz, "past-the-break", "", false},
      {"errors batch mode survives",
       "meas ac f3 when vdb(out)=-3.0103\nplot v(missing)\necho Error budget ok, nothing aborted",
       "f3", kCornerHz, "Error budget ok", "", false},
      {"a variable the deck tests", "meas ac f3 when vdb(out)=-3.0103\nif $?sharedmode\nquit\nend\n"
       "echo not-in-shared-mode", "f3", kCornerHz, "not-in-shared-mode", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testing::TempDir temp;
    temp.write("stop.sp", "*ng_script\nquit\n");
    // Absolute paths: a case's files resolve from its own folder.
    std::string control = row.control;
    const std::size_t at = control.find("@DIR@");
    if (at != std::string::npos) control.replace(at, 5, temp.path());
    const std::string netlist = temp.write("tb.cir", rc_deck(control));
    const double batch = printed_value(batch_output(temp, "tb.cir"), row.measure);
    EXPECT_NEAR(batch, row.expected, std::abs(row.expected) * 1e-3) << "ngspice -b itself";
    NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
    session.start();
    const pid_t worker = session.worker_pid();
    for (int index = 0; index < 3; ++index) {
      SCOPED_TRACE("case " + std::to_string(index));
      const CaseOutput output = session.run_with_output({{"r", 1e3}}, 30s);
      ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message << "\n"
                                                           << output.data.log;
      const double value = row.printed_only ? printed_value(output.data.log, row.measure)
                                            : scalar(output, row.measure);
      EXPECT_NEAR(value, batch, std::abs(batch) * 1e-5) << output.data.log;
      if (*row.log_has != '\0') {
        EXPECT_NE(output.data.log.find(row.log_has), std::string::npos) << output.data.log;
      }
      if (*row.log_has_not != '\0') {
        EXPECT_EQ(output.data.log.find(row.log_has_not), std::string::npos) << output.data.log;
      }
      EXPECT_EQ(session.worker_pid(), worker) << "the loaded worker stays";
    }
    session.stop(true);
  }
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceCaseIsolation, AQuitStatusIsTheCasesVerdictAsBatchModeExitsWithIt) {
  struct Row {
    const char* control;
    int exit_status;  // of ngspice -b, and the case fails unless it is 0
  };
  const Row rows[] = {
      {"quit 1", 1},
      {"if 1\n  exit 3\nend", 3},
      {"quit noask", 0},
      {"let code = 2\nquit $&code", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    testing::TempDir temp;
    const std::string netlist = temp.write(
        "tb.cir", rc_deck(std::string("meas ac f3 when vdb(out)=-3.0103\n") + row.control +
                          "\necho past-the-quit"));
    const std::string command = "cd " + temp.path() + " && ngspice -b tb.cir > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exit_status) << "ngspice -b itself";
    NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
    for (int index = 0; index < 2; ++index) {
      SCOPED_TRACE("case " + std::to_string(index));
      const CaseOutput output = session.run_with_output({}, 30s);
      EXPECT_EQ(output.data.log.find("past-the-quit"), std::string::npos) << output.data.log;
      if (row.exit_status == 0) {
        ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
        EXPECT_NEAR(scalar(output, "f3"), kCornerHz, kCornerHz * 1e-3);
      } else {
        EXPECT_EQ(output.result.status, TaskStatus::SIMULATION_FAILED);
        EXPECT_NE(output.result.message.find("exits with status " + std::to_string(row.exit_status)),
                  std::string::npos)
            << output.result.message;
      }
    }
    session.stop(true);
  }
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceCaseIsolation, AnEchoAfterAMeasurementSectionIsNoScalar) {
  testing::TempDir temp;
  // The section's `run` prints the .meas results; the echoes after them
  // look like measures to a reader that takes any "name = value".
  const std::string netlist = temp.write(
      "tb.cir",
      "rc with measures\nV1 in 0 dc 0 ac 1\nR1 in out 1k\nC1 out 0 1n\n.ac dec 50 1 1e9\n"
      ".meas ac f3 when vdb(out)=-3.0103\n.control\nrun\necho name = 1\n"
      "echo a_name_as_long_as_a_measure = 2\n.endc\n.end\n");
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  const CaseOutput output = session.run_with_output({}, 30s);
  ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
  EXPECT_NEAR(scalar(output, "f3"), kCornerHz, kCornerHz * 1e-3);
  for (const char* name : {"name", "a_name_as_long_as_a_measure"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::isnan(scalar(output, name)));
  }
  session.stop(true);
}

TEST(NgspiceCaseIsolation, FilesLandInTheCasesOwnFolderInTheWorkersFormat) {
  testing::TempDir temp;
  const std::string elsewhere = temp.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // The section writes its own rawfile, then changes its format and folder,
  // and quits there.
  const std::string netlist =
      temp.write("tb.cir", rc_deck("write tb.raw\nset filetype=ascii\ncd " + elsewhere + "\nquit"));
  NgspiceWorkerOptions options = options_for(netlist);
  options.write_rawfile = true;
  NgspiceWorkerSession session(0, options, temp.file("slot"));
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE("case " + std::to_string(index));
    const CaseOutput output = session.run_with_output({{"r", 1e3}}, 30s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    for (const char* name : {"tb.raw", "case.raw"}) {
      SCOPED_TRACE(name);
      const std::string text = read_text(output.result.work_dir + "/" + name);
      EXPECT_NE(text.find("Binary:"), std::string::npos) << "a binary rawfile";
    }
  }
  EXPECT_EQ(read_text(elsewhere + "/case.raw"), "");
  session.stop(true);
}

TEST(NgspiceCaseIsolation, ASecondCircuitSourcedInEveryCaseLeavesNothingBehind) {
  testing::TempDir temp;
  temp.write("second.cir",
             "second circuit\nV1 a 0 dc 1\nR1 a b 1k\nR2 b 0 1k\n.op\n.end\n");
  const std::string netlist =
      temp.write("tb.cir", rc_deck("meas ac f3 when vdb(out)=-3.0103\nsource " + temp.file("second.cir") + "\nop"));
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  long settled_kb = 0;
  for (int index = 0; index < 60; ++index) {
    const CaseOutput output = session.run_with_output({{"r", 1e3}}, 30s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    // Each case made its own op plot of the second circuit, v(b) = 0.5 V.
    EXPECT_DOUBLE_EQ(scalar(output, "b"), 0.5);
    if (index == 4) settled_kb = resident_kb(session.worker_pid());
  }
  // The worker holds one circuit whatever its cases sourced.
  EXPECT_LT(resident_kb(session.worker_pid()) - settled_kb, 2048);
  session.stop(true);
}

TEST(NgspiceCaseIsolation, ACrashCostsItsCaseOnlyAndTheLoadedWorkerStays) {
  testing::TempDir temp;
  // Kills the nearest worker process above it with SIGABRT, as a crash in
  // ngspice would end it: the case's own process. (Not SIGSEGV, which the
  // address sanitizer's build turns into an exit.)
  temp.write("crash.sh",
             "p=$PPID\n"
             "while [ \"$(cat /proc/$p/comm)\" != corvantide-ngsp ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done\n"
             "kill -ABRT $p\nsleep 5\n");
  const std::string netlist = temp.write(
      "tb.cir", rc_deck("let rr = @r1[resistance]\nif rr > 1500\nshell sh " + temp.file("crash.sh") + "\nend\n"
                        "meas ac f3 when vdb(out)=-3.0103"));
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  session.start();
  const pid_t worker = session.worker_pid();
  struct Step {
    double r;
    TaskStatus status;
  };
  const Step steps[] = {{1e3, TaskStatus::SUCCESS},
                        {2e3, TaskStatus::SIMULATION_FAILED},
                        {1e3, TaskStatus::SUCCESS}};
  for (const Step& step : steps) {
    SCOPED_TRACE("r=" + std::to_string(step.r));
    const CaseOutput output = session.run_with_output({{"r", step.r}}, 30s);
    EXPECT_EQ(output.result.status, step.status) << output.result.message;
    if (step.status == TaskStatus::SUCCESS) {
      EXPECT_NEAR(scalar(output, "f3"), kCornerHz, kCornerHz * 1e-3);
    } else {
      EXPECT_NE(output.result.message.find("crashed in this case (signal 6"), std::string::npos)
          << output.result.message;
    }
    EXPECT_EQ(session.worker_pid(), worker);
  }
  session.stop(true);
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceCaseIsolation, NumericalDevicesThatARebuildLosesRunOnFreshLoads) {
  testing::TempDir temp;
  // A CIDER resistor: its mesh cards are gone from a circuit rebuilt with
  // mc_source, so the worker runs such a deck on a fresh load per case.
  const std::string netlist = temp.write("res.cir", R"(silicon resistor
.param vn=0
VPP 1 0 1v
VNN 2 0 {vn}
D1 1 2 M_RES AREA=1
.MODEL M_RES numd level=1
+ options resistor defa=1p
+ x.mesh loc=0.0 num=1
+ x.mesh loc=1.0 num=101
+ domain   num=1 material=1
+ material num=1 silicon
+ doping unif n.type conc=2.5e16
+ models bgn srh conctau auger concmob fieldmob
.op
.end
)");
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  session.start();
  const pid_t worker = session.worker_pid();
  for (const double vn : {0.0, 0.5, 0.0, 0.25}) {
    SCOPED_TRACE("vn=" + std::to_string(vn));
    const CaseOutput output = session.run_with_output({{"vn", vn}}, 60s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    EXPECT_EQ(output.data.log.find("card list is empty"), std::string::npos) << output.data.log;
    // ngspice -b on the deck with the value written in.
    std::string deck = read_text(netlist);
    deck.replace(deck.find(".param vn=0"), 11, ".param vn=" + std::to_string(vn));
    deck.replace(deck.find(".op\n"), 4, ".control\nop\nprint vpp#branch\n.endc\n");
    temp.write("reference.cir", deck);
    const double batch = printed_value(batch_output(temp, "reference.cir"), "vpp#branch");
    EXPECT_NEAR(scalar(output, "vpp#branch"), batch, std::abs(batch) * 1e-5);
    EXPECT_EQ(session.worker_pid(), worker);
  }
  session.stop(true);
}

TEST(NgspiceCaseIsolation, ACrashInAReSourcingChildCostsItsCaseOnly) {
  testing::TempDir temp;
  // A deck without a control section: its cases run one after the other in
  // one child that re-sources the circuit; the test kills that child in the
  // middle of the second case, as a crash in ngspice would end it (SIGABRT:
  // the address sanitizer's build turns SIGSEGV into an exit).
  const std::string netlist = temp.write(
      "slow.cir", "slow\n.param r=1k tstop=1u\nV1 in 0 sin(0 1 1k)\nR1 in out {r}\nC1 out 0 1n\n"
                  ".tran 1n {tstop} 0 1n\n.end\n");
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  session.start();
  const pid_t worker = session.worker_pid();
  ASSERT_EQ(session.run_with_output({{"r", 1e3}, {"tstop", 1e-6}}, 60s).result.status,
            TaskStatus::SUCCESS);
  std::thread killer([worker] {
    // The worker's case process, once the second case runs in it.
    std::this_thread::sleep_for(300ms);
    std::ifstream children("/proc/" + std::to_string(worker) + "/task/" + std::to_string(worker) +
                           "/children");
    int child = 0;
    while (children >> child) {
      // Not the process that watches the host for the worker.
      if (read_text("/proc/" + std::to_string(child) + "/comm") == "cvn-host-watch\n") continue;
      ::kill(child, SIGABRT);
      break;
    }
  });
  const CaseOutput crashed = session.run_with_output({{"r", 2e3}, {"tstop", 1.0}}, 60s);
  killer.join();
  EXPECT_EQ(crashed.result.status, TaskStatus::SIMULATION_FAILED) << crashed.result.message;
  EXPECT_NE(crashed.result.message.find("crashed in this case (signal 6"), std::string::npos)
      << crashed.result.message;
  const CaseOutput after = session.run_with_output({{"r", 1e3}, {"tstop", 1e-6}}, 60s);
  EXPECT_EQ(after.result.status, TaskStatus::SUCCESS) << after.result.message;
  EXPECT_EQ(session.worker_pid(), worker);
  session.stop(true);
  EXPECT_EQ(testing::leftover_children(), "");
}

}  // namespace
}  // namespace cvn
