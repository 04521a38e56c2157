// NgspiceSession against stand-in executables: every way a run can fail,
// and the process hygiene around it.

#include "sessions/ngspice_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "discovery/simulator_discovery.h"
#include "ngspice_test_support.h"
#include "sessions/ngspice_fixtures.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::write_stand_in;

// Writes a two-row AC output, records its arguments and directory, exits 0.
constexpr const char* kWriter =
    "printf '%s\\n' \"$@\" > args.txt\n"
    "pwd > cwd.txt\n"
    "printf '1e6 0.5 -0.5\\n1e7 0.1 -0.3\\n' > rc_ac.out\n"
    "exit 0";

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as written, so the comparisons below are exact.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test points CORVANTIDE_NGSPICE at a small script and then drives a real session on
// work_dir_. The session looks the variable up when it starts, not when it is constructed, so the
// override has to be in place until start() or the first run().
class NgspiceSessionTest : public testing::ChildCheckedTest {
 protected:
  // A session on work_dir/ with ngspice found through CORVANTIDE_NGSPICE = the stand-in.
  NgspiceSession session_with(const std::string& body,
                              NgspiceBuiltinTask task = NgspiceBuiltinTask::RC_AC) {
    // Every call rewrites the same path, so a table test can swap the script per row. A session
    // built for an earlier row would then run the newer script.
    use(write_stand_in(dir_, "bin/fake_ngspice", body));
    return NgspiceSession(0, EvaluatorOptions{}, work_dir_, task);
  }
  void use(const std::string& executable) {
    // The old override is destroyed before the next one is made, so at most one of them is alive
    // at a time.
    env_.reset();
    env_.emplace("CORVANTIDE_NGSPICE", executable);
  }

  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. This is a path and nothing more: the
  // session creates the directory when it starts.
  std::string work_dir_ = dir_.file("work");
  std::optional<ScopedEnv> env_;
};

// Compares every field of a failed result, so a failure that leaks a detail or a result format is
// caught too. A failure names the slot directory itself as work_dir, whereas a success names a
// snapshot below cases/.
void expect_failure(const TaskResult& result, TaskStatus status, const std::string& work_dir,
                    const std::string& message, int exit_code) {
  EXPECT_EQ(result.status, status) << result.message;
  EXPECT_EQ(result.message, message);
  EXPECT_EQ(result.exit_code, exit_code);
  EXPECT_EQ(result.work_dir, work_dir);
  EXPECT_EQ(result.detail, "");
  EXPECT_EQ(result.result_format, ResultFormat::UNKNOWN);
}

TEST_F(NgspiceSessionTest, SuccessRunsBatchModeInWorkDirOnTheRenderedNetlist) {
  NgspiceSession session = session_with(kWriter);
  EXPECT_FALSE(std::filesystem::exists(work_dir_));  // construction touches nothing
  const TaskResult result = session.run({{"resistance_ohm", 2e3}}, 30s);
  EXPECT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
  EXPECT_EQ(result.result_format, ResultFormat::NSPICE_WRDATA);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.message, "");
  // The result names a snapshot of the case's files; the slot keeps its own.
  const std::string snapshot = work_dir_ + "/cases/0";
  EXPECT_EQ(result.work_dir, snapshot);
  // kWriter prints two rows, hence samples=2. The path in the detail is the one in the snapshot,
  // so it does not point at the slot's file, which a later run replaces.
  EXPECT_EQ(result.detail, "ngspice_ac_output=" + snapshot + "/rc_ac.out;samples=2");
  for (const char* name : {"rc_ac.cir", "rc_ac.out", "ngspice.log"}) {
    EXPECT_EQ(read_file(snapshot + "/" + name), read_file(work_dir_ + "/" + name)) << name;
  }
  // The script prints one argument per line, so this pins both the order and the number of
  // arguments. The netlist can be a bare file name because the child runs inside the work
  // directory, as the next check shows.
  EXPECT_EQ(read_file(work_dir_ + "/args.txt"), "-b\nrc_ac.cir\n");
  EXPECT_EQ(read_file(work_dir_ + "/cwd.txt"), work_dir_ + "\n");
  // The expected text comes from the same renderer, so this checks that the state and the output
  // name reach it, not the wording of the netlist.
  EXPECT_EQ(read_file(work_dir_ + "/rc_ac.cir"),
            render_ngspice_rc_ac_netlist(ngspice_rc_ac_config_from_state({{"resistance_ohm", 2e3}}),
                                         "rc_ac.out"));
  EXPECT_EQ(session.worker_id(), 0u);
  EXPECT_EQ(session.work_dir(), work_dir_);
}

TEST_F(NgspiceSessionTest, EachTaskUsesItsFilesReaderAndDetailKey) {
  struct Row {
    NgspiceBuiltinTask task;
    const char* body;
    const char* netlist;
    // Holds the full snapshot path and the sample count, which is the number of lines the body
    // prints: 3 for the transient row, 2 for the DC row.
    std::string detail;
  };
  // The order of the rows matters: both use work_dir_, so the first takes cases/0 and the second
  // has to get cases/1.
  const std::vector<Row> rows = {
      {NgspiceBuiltinTask::RC_TRAN, "printf '0 0\\n1e-9 0.6\\n2e-9 0.8\\n' > rc_tran.out",
       "rc_tran.cir", "ngspice_tran_output=" + work_dir_ + "/cases/0/rc_tran.out;samples=3"},
      // A new session in the same directory skips the snapshot that exists.
      {NgspiceBuiltinTask::RESISTOR_DIVIDER_DC, "printf '0 0\\n1 0.5\\n' > resistor_divider_dc.out",
       "resistor_divider_dc.cir",
       "ngspice_dc_output=" + work_dir_ + "/cases/1/resistor_divider_dc.out;samples=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.netlist);
    NgspiceSession session = session_with(row.body, row.task);
    const TaskResult result = session.run({}, 30s);
    EXPECT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
    EXPECT_EQ(result.detail, row.detail);
    EXPECT_TRUE(std::filesystem::is_regular_file(work_dir_ + "/" + row.netlist));
  }
}

// The exit status is judged before the output file: the rows that exit non-zero write no output,
// yet their messages speak of the status and the log, not of a missing file.
TEST_F(NgspiceSessionTest, ProcessFailuresMapToStatusesWithTheirReasons) {
  struct Row {
    const char* name;
    std::string body;
    TaskStatus status;
    std::string message;
    int exit_code;
  };
  const std::string out = work_dir_ + "/rc_ac.out";
  const std::vector<Row> rows = {
      {"exit 3 with output on both streams", "echo 'bad netlist'; echo 'on stderr' >&2; exit 3",
       TaskStatus::SIMULATION_FAILED,
       "ngspice exited with non-zero status; log=bad netlist\non stderr\n", 3},
      {"killed by a signal", "echo dying; kill -9 $$", TaskStatus::SIMULATION_FAILED,
       "ngspice exited with non-zero status; log=dying\n; error=ngspice was terminated by signal",
       128 + SIGKILL},
      {"exit 126 of its own", "exit 126", TaskStatus::STARTUP_FAILED,
       "failed to execute ngspice; log=", 126},
      {"exit 0 without output", "exit 0", TaskStatus::SIMULATION_FAILED,
       "ngspice wrdata file was not found: " + out, 0},
      {"malformed output", "printf '1e6 0.5 -0.5\\n1e7 0.1\\n' > rc_ac.out",
       TaskStatus::SIMULATION_FAILED, "failed to parse ngspice wrdata AC line 2", 0},
      {"empty output", ": > rc_ac.out", TaskStatus::SIMULATION_FAILED,
       "ngspice wrdata AC file has no samples: " + out, 0},
      {"log longer than the excerpt", "head -c 5000 /dev/zero | tr '\\0' x; exit 1",
       TaskStatus::SIMULATION_FAILED,
       "ngspice exited with non-zero status; log=" + std::string(4096, 'x'), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NgspiceSession session = session_with(row.body);
    expect_failure(session.run({}, 30s), row.status, work_dir_, row.message, row.exit_code);
  }
}

TEST_F(NgspiceSessionTest, ExecutableThatCannotRunIsAStartupFailureWithErrno) {
  struct Row {
    const char* name;
    const char* content;  // nullptr: the file is removed after start
    const char* error;
  };
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  const std::vector<Row> rows = {
      {"removed after start", nullptr, "No such file or directory"},
      {"not a program", "\x7f" "ELF garbage", "Exec format error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Mode 0755 rules out a permission error, so what fails is the exec itself.
    const std::string program = dir_.write("bin/broken", row.content ? row.content : "", 0755);
    use(program);
    NgspiceSession session(0, EvaluatorOptions{}, work_dir_, NgspiceBuiltinTask::RC_AC);
    // The lookup must succeed while the file still exists. Without this call the first row would
    // fail inside run() as "not found" and throw, instead of returning a result with the exec
    // error.
    session.start();
    if (row.content == nullptr) std::filesystem::remove(program);
    // Exit code 127 comes with the errno text here, and the log is empty because no program ran to
    // write to it.
    expect_failure(session.run({}, 30s), TaskStatus::STARTUP_FAILED, work_dir_,
                   std::string("failed to execute ngspice; log=; error=") + row.error, 127);
  }
}

TEST_F(NgspiceSessionTest, FilesInTheWayAreReportedBeforeOrInsteadOfARun) {
  // The stand-in leaves a marker when it runs at all.
  const std::string marker = dir_.file("ran");
  NgspiceSession session = session_with("touch " + marker + "; " + kWriter);
  session.start();

  // A directory cannot be opened for writing as a file, so the run stops at the netlist. No
  // process exists yet, and exit_code stays 0.
  std::filesystem::create_directories(work_dir_ + "/rc_ac.cir");
  expect_failure(session.run({}, 30s), TaskStatus::TRANSPORT_FAILURE, work_dir_,
                 "failed to write Ngspice netlist: " + work_dir_ + "/rc_ac.cir", 0);
  std::filesystem::remove(work_dir_ + "/rc_ac.cir");

  // The nested directory keeps rc_ac.out from being empty, so a call that can delete empty
  // directories would not clear it either.
  std::filesystem::create_directories(work_dir_ + "/rc_ac.out/keep");
  expect_failure(session.run({}, 30s), TaskStatus::TRANSPORT_FAILURE, work_dir_,
                 "failed to remove previous ngspice output: " + work_dir_ +
                     "/rc_ac.out; error=Is a directory",
                 0);
  std::filesystem::remove_all(work_dir_ + "/rc_ac.out");
  EXPECT_FALSE(std::filesystem::exists(marker));

  std::filesystem::create_directories(work_dir_ + "/ngspice.log");
  expect_failure(session.run({}, 30s), TaskStatus::SIMULATION_FAILED, work_dir_,
                 "ngspice exited with non-zero status; log=; error=failed to open ngspice log "
                 "file: Is a directory",
                 -1);
  std::filesystem::remove(work_dir_ + "/ngspice.log");
  EXPECT_FALSE(std::filesystem::exists(marker));

  EXPECT_FALSE(std::filesystem::exists(marker));

  // The netlist and the log are replaced before each run, so FIFOs in their
  // place are removed instead of blocking the session on a reader.
  std::filesystem::remove(work_dir_ + "/rc_ac.cir");
  // These are assertions because the checks after them would prove nothing if the FIFOs were not
  // there.
  ASSERT_EQ(::mkfifo((work_dir_ + "/rc_ac.cir").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((work_dir_ + "/ngspice.log").c_str(), 0644), 0);
  EXPECT_EQ(session.run({}, 30s).status, TaskStatus::SUCCESS);
  EXPECT_TRUE(std::filesystem::is_regular_file(work_dir_ + "/rc_ac.cir"));
  EXPECT_TRUE(std::filesystem::is_regular_file(work_dir_ + "/ngspice.log"));
  // The run over the FIFOs left the marker, so it is cleared to let the last check speak for the
  // last run alone.
  std::filesystem::remove(marker);

  // The session stays usable after every failure.
  EXPECT_EQ(session.run({}, 30s).status, TaskStatus::SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(NgspiceSessionTest, InvalidCaseAndUnknownTaskStartNoProcess) {
  const std::string marker = dir_.file("ran");
  NgspiceSession session = session_with("touch " + marker + "; exit 0");
  // ac_start_hz keeps its default, which is not below 1e5, so the range is refused. The exception
  // does not escape run(): it becomes a result with status EXCEPTION and its text as the message.
  expect_failure(session.run({{"ac_stop_hz", 1e5}}, 30s), TaskStatus::EXCEPTION, work_dir_,
                 "ac_stop_hz must be greater than ac_start_hz", 0);

  // The constructor accepts a value outside the enumerators; it is run() that refuses it.
  // CORVANTIDE_NGSPICE still names the marker script, so a launch by this session would show up as
  // well.
  NgspiceSession unknown(3, EvaluatorOptions{}, work_dir_, static_cast<NgspiceBuiltinTask>(7));
  expect_failure(unknown.run({}, 30s), TaskStatus::EXCEPTION, work_dir_,
                 "unknown Ngspice builtin task", 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Start failures leave as exceptions even from run(), while failures of a single case come back as
// a TaskResult.
TEST_F(NgspiceSessionTest, StartFailuresThrowAndRunSurfacesThem) {
  struct Row {
    const char* name;
    std::string work_dir;
    bool ngspice_found;
    std::string message;
  };
  const std::string file = dir_.write("a_file", "x");
  const std::vector<Row> rows = {
      {"empty work_dir", "", true, "failed to create Ngspice worker directory: "},
      {"work_dir is a file", file, true, "failed to create Ngspice worker directory: " + file},
      {"work_dir below a file", file + "/sub", true,
       "failed to create Ngspice worker directory: " + file + "/sub"},
      {"no ngspice", work_dir_, false,
       "ngspice executable was not found; set CORVANTIDE_NGSPICE or update PATH"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("CORVANTIDE_NGSPICE",
                  row.ngspice_found ? write_stand_in(dir_, "bin/ok", kWriter) : dir_.file("none"));
    // PATH names a directory that does not exist, so an ngspice installed on the host cannot
    // satisfy the lookup in the last row.
    ScopedEnv path("PATH", dir_.file("empty_path_dir"));
    NgspiceSession session(0, EvaluatorOptions{}, row.work_dir, NgspiceBuiltinTask::RC_AC);
    // Both attempts use one session. The first calls start(); the second calls run() on a session
    // that is still not started, so run() has to try the start again and pass on the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (attempt == 0) session.start(); else (void)session.run({}, 30s);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), row.message);
      }
    }
  }

  ScopedEnv env("CORVANTIDE_NGSPICE", std::nullopt);
  ScopedEnv path("PATH", dir_.file("empty_path_dir"));
  EvaluatorOptions options;
  options.work_dir_base = dir_.path();
  options.num_workers = 2;
  try {
    // The evaluator's factory passes on the session's message unchanged, before any case is
    // submitted.
    Evaluator evaluator = make_ngspice_evaluator(options);
    ADD_FAILURE() << "evaluator started without ngspice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ngspice executable was not found; set CORVANTIDE_NGSPICE or update PATH");
  }
}

TEST_F(NgspiceSessionTest, NoStaleOutputAndStopLooksNgspiceUpAgain) {
  NgspiceSession session = session_with(kWriter);
  // The rest of the test needs a valid rc_ac.out left over from this run, so it stops here if
  // there is none.
  ASSERT_EQ(session.run({}, 30s).status, TaskStatus::SUCCESS);
  ASSERT_TRUE(std::filesystem::exists(work_dir_ + "/rc_ac.out"));

  // Still started: the new variable is not looked at yet.
  use(write_stand_in(dir_, "bin/silent", "exit 0"));
  EXPECT_EQ(session.run({}, 30s).status, TaskStatus::SUCCESS);

  session.stop(true);
  expect_failure(session.run({}, 30s), TaskStatus::SIMULATION_FAILED, work_dir_,
                 "ngspice wrdata file was not found: " + work_dir_ + "/rc_ac.out", 0);
}

TEST_F(NgspiceSessionTest, TimeLimitEndsAHangingRun) {
  struct Row {
    const char* name;
    std::string body;
  };
  // Lies outside the work directory, where the session does not touch it.
  const std::string pid_file = dir_.file("grandchild.pid");
  // A signal ignored by the shell stays ignored in the programs it starts, so the sleep in the
  // second row ignores SIGTERM too. Ending the run therefore takes a signal that cannot be
  // ignored, and it must reach the grandchild as well as the shell.
  const std::vector<Row> rows = {
      {"hangs", "sleep 30"},
      {"ignores SIGTERM and leaves a grandchild",
       "trap '' TERM\nsleep 30 &\necho $! > " + pid_file + "\nwait\nwait"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared so that the file, when present after the run, belongs to this row.
    std::filesystem::remove(pid_file);
    NgspiceSession session = session_with(row.body);
    const auto begin = std::chrono::steady_clock::now();
    expect_failure(session.run({}, 1s), TaskStatus::TIMEOUT, work_dir_, "ngspice run timed out", 0);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, 1s);
    // 20 s lies between the 1 s limit and the 30 s sleep, which leaves a slow machine plenty of
    // room.
    EXPECT_LT(elapsed, 20s);  // ended by the limit, not by the stand-in
    if (std::filesystem::exists(pid_file)) {
      // std::stoi stops at the newline that echo adds.
      const pid_t grandchild = std::stoi(read_file(pid_file));
      EXPECT_TRUE(testing::process_is_gone(grandchild)) << "grandchild " << grandchild << " survived";
    }
  }
  EXPECT_TRUE(std::filesystem::exists(pid_file));  // the second stand-in did start its grandchild
}

// The sleep outlasts a limit of zero, so a session that took 0 or a negative value as already
// expired would report TIMEOUT here.
TEST_F(NgspiceSessionTest, ZeroNegativeAndHugeTimeoutsStillLetTheRunFinish) {
  NgspiceSession session = session_with(std::string("sleep 0.3\n") + kWriter);
  // seconds::max() overflows when converted to nanoseconds or added to a clock reading, so a plain
  // "now + timeout" would land at an arbitrary time, possibly in the past.
  for (const std::chrono::seconds timeout : {0s, -5s, std::chrono::seconds::max()}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_EQ(session.run({}, timeout).status, TaskStatus::SUCCESS);
  }
}

TEST_F(NgspiceSessionTest, ChildGetsNullInputAndNoLibraryDescriptors) {
  // Lists the child's descriptors above 2 that point into the work directory,
  // then tries to read standard input.
  NgspiceSession session = session_with(
      "for f in /proc/$$/fd/*; do\n"
      "  n=${f##*/}; [ \"$n\" -gt 2 ] && readlink \"$f\"\n"
      "done | grep -F '" + work_dir_ + "' > fds.txt\n"
      "if read line; then echo \"read: $line\"; exit 5; fi\n" + kWriter);
  // Gives the host a line to read. A child that inherited this input would read it and exit 5;
  // with null input the read fails at once and the script goes on to kWriter.
  testing::ScopedStdin host_input("host input\n");
  const TaskResult result = session.run({}, 30s);
  EXPECT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
  // Descriptors up to 2 are left out because the child's output goes to the log in this very
  // directory. A path listed here would be a file the library opened and let the child inherit.
  EXPECT_EQ(read_file(work_dir_ + "/fds.txt"), "");
}

TEST_F(NgspiceSessionTest, RelativeExecutableIsTheOneFoundFromTheHostDirectory) {
  write_stand_in(dir_, "bin/ngspice", kWriter);
  // Relative names now resolve from dir_, while work_dir_ lies one level below it.
  testing::ScopedCwd cwd(dir_.path());
  struct Row {
    const char* name;
    std::optional<std::string> env;
    std::string path;
  };
  // kWriter needs nothing but printf and pwd, which shells have built in, so it still works with a
  // PATH this bare.
  const std::vector<Row> rows = {
      {"relative CORVANTIDE_NGSPICE", "bin/ngspice", "/nonexistent"},
      {"relative PATH entry", std::nullopt, "/nonexistent:bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("CORVANTIDE_NGSPICE", row.env);
    ScopedEnv path("PATH", row.path);
    // The work directory has a bin/ngspice of its own that must not run.
    NgspiceSession session(0, EvaluatorOptions{}, work_dir_, NgspiceBuiltinTask::RC_AC);
    session.start();
    // Written after start() and run from the child's own directory, this is what "bin/ngspice"
    // would mean if the session kept the relative name. Its exit status 9 would turn the result
    // into a failure.
    write_stand_in(dir_, "work/bin/ngspice", "exit 9");
    const TaskResult result = session.run({}, 30s);
    EXPECT_EQ(result.status, TaskStatus::SUCCESS) << result.message;
  }
}

TEST_F(NgspiceSessionTest, VersionBannersOfEachFormDoNotMatterToRuns) {
  struct Row {
    const char* banner;
    const char* version;
  };
  // The number is taken from a different context in each banner. Without one the version is empty,
  // which still counts as found and does not stop a run.
  const std::vector<Row> rows = {
      {"******\n** ngspice-36 : Circuit level simulation program", "36"},
      {"NGSPICE 42.1 build", "42.1"},
      {"simulator Revision: 40", "40"},
      {"build 1.2.3 of something", "1.2.3"},
      {"no numbers here", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.banner);
    // A new directory per row gives each banner an executable with a path of its own.
    const testing::TempDir bin;
    write_stand_in(bin, "ngspice", kWriter, row.banner);
    ScopedEnv env("CORVANTIDE_NGSPICE", std::nullopt);
    ScopedEnv path("PATH", bin.path());
    const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.source, "path");
    EXPECT_EQ(info.version, row.version);
    NgspiceSession session(0, EvaluatorOptions{}, work_dir_, NgspiceBuiltinTask::RC_AC);
    EXPECT_EQ(session.run({}, 30s).status, TaskStatus::SUCCESS);
  }
}

}  // namespace
}  // namespace cvn
