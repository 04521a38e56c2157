/*
 * Runs real ngspice worker processes through the session class, and twice by hand over bare pipes,
 * and checks numbers, statuses and clean-up. Most tests write a netlist to a temporary folder,
 * build a session on it, run cases with parameter values and inspect the returned plots. Results
 * are held against closed formulas or against ngspice -b, whose rawfile is parsed here. A session
 * starts its worker on start() or on the first case, and the tests compare worker process ids to
 * tell reuse from replacement.
 */
#include "sessions/ngspice_worker_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "sessions/process.h"
#include "support/temp_dir.h"
#include "workers/ngspice/protocol.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;

// With the defaults the corner is 1/(2 pi * 1e3 * 1e-9), about 159 kHz, well inside the sweep. The
// level -3.0103 dB is 1/sqrt(2), so the .meas result and corner_hz() look for the same point. The
// sweep has 9 decades of 20 points plus the end point, 181 in all.
const char* kRcNetlist = R"(rc low-pass
.param r=1k c=1n
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac dec 20 1 1e9
.meas ac f3 when vdb(out)=-3.0103
.end
)";

// The text the worker writes a value with (17 significant digits).
std::string number_text(double value) {
  // Seventeen digits after the point let the reader recover exactly the same double, which the
  // bit-for-bit comparison depends on. The longest text, with sign and a three-digit exponent, is
  // 25 characters and fits the buffer.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17e", value);
  return buffer;
}

// The count includes the entries "." and ".." and the descriptor opendir() itself holds. That
// surplus is the same on each call, so only the difference between two counts means anything.
int open_descriptors() {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (fds != nullptr && ::readdir(fds) != nullptr) ++count;
  if (fds != nullptr) ::closedir(fds);
  return count;
}

// Sets just the two options that the tests share; a test that needs limits, recycling or a vector
// selection changes the returned copy before it builds its session.
NgspiceWorkerOptions options_for(const std::string& netlist_path) {
  NgspiceWorkerOptions options;
  options.netlist_path = netlist_path;
  options.worker_executable = CORVANTIDE_NGSPICE_WORKER_PATH;
  return options;
}

// |v(out)| of an AC plot at each frequency.
std::vector<double> magnitudes(const Vector& vector) {
  std::vector<double> result;
  // Values lie as re, im, re, im, so {3, 4, 0, 1} gives {5, 1}. The bound k + 1 keeps an odd last
  // value from being read as half a pair.
  for (std::size_t k = 0; k + 1 < vector.values.size(); k += 2) {
    result.push_back(std::abs(std::complex<double>(vector.values[k], vector.values[k + 1])));
  }
  return result;
}

// Frequency where |H| crosses 1/sqrt(2), interpolated on log frequency.
double corner_hz(const Plot& plot) {
  // Returns 0.0 when a vector is missing or the gain never falls through the target. The callers
  // expect a positive frequency within 1 percent, so that value fails their check.
  const Vector* frequency = plot.find("frequency");
  const Vector* out = plot.find("out");
  if (frequency == nullptr || out == nullptr) return 0.0;
  const std::vector<double> gain = magnitudes(*out);
  const double target = 1.0 / std::sqrt(2.0);
  for (std::size_t k = 1; k < gain.size(); ++k) {
    if (gain[k - 1] >= target && gain[k] < target) {
      // The frequency scale of an AC plot is stored as complex pairs too, so point k has its real
      // part at index 2 * k.
      const double f0 = std::log(frequency->values[2 * (k - 1)]);
      const double f1 = std::log(frequency->values[2 * k]);
      // The fraction of the step at which the gain meets the target: gains of 0.8 and 0.6 give
      // (0.8 - 0.7071) / 0.2, about 0.46, and the result lies 46 percent of the way between the
      // two log frequencies.
      const double t = (gain[k - 1] - target) / (gain[k - 1] - gain[k]);
      return std::exp(f0 + t * (f1 - f0));
    }
  }
  return 0.0;
}

TEST(NgspiceWorkerSession, RcCornerFollowsEachCasesOwnValues) {
  testing::TempDir temp;
  const std::string netlist = temp.write("rc.cir", kRcNetlist);
  // Taken before the session exists and compared after the inner block has destroyed it, so a pipe
  // or shared memory descriptor left open in this process shows as a difference.
  const int descriptors_before = open_descriptors();
  {
    NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
    session.start();
    EXPECT_EQ(session.simulator_version().rfind("ngspice-", 0), 0u) << session.simulator_version();
    ASSERT_EQ(session.parameters().size(), 2u);
    const pid_t pid = session.worker_pid();
    // The corners lie at about 159 kHz, 154 kHz, 15.9 kHz and 1.59 MHz. A case that kept the
    // values of the one before would miss its 1 percent band in each step of this list.
    const std::pair<double, double> cases[] = {{1e3, 1e-9}, {2.2e3, 4.7e-10}, {10.0, 1e-6},
                                               {1e5, 1e-12}};
    for (const auto& [r, c] : cases) {
      SCOPED_TRACE("r=" + std::to_string(r) + " c=" + std::to_string(c));
      // The values are given as c, r although the netlist declares r first: they are matched by
      // name, not by position.
      const CaseOutput output = session.run_with_output({{"c", c}, {"r", r}}, 30s);
      ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
      ASSERT_EQ(output.data.plots.size(), 2u);
      const Plot& ac = output.data.plots[0];
      EXPECT_EQ(ac.name, "ac1");
      EXPECT_EQ(ac.scale, "frequency");
      EXPECT_EQ(ac.title, "rc low-pass");
      EXPECT_TRUE(ac.is_complex);
      const double expected = 1.0 / (2 * kPi * r * c);
      // One percent leaves room for the straight-line interpolation between sweep points a
      // twentieth of a decade apart.
      EXPECT_NEAR(corner_hz(ac), expected, expected * 0.01);
      ASSERT_NE(ac.find("out"), nullptr);
      EXPECT_EQ(ac.find("out")->type, "voltage");
      EXPECT_EQ(ac.find("v1#branch")->type, "current");
      // The .meas result, as ngspice prints it: a length-1 vector of the measure plot.
      EXPECT_EQ(output.data.plots[1].name, "meas");
      const Vector* f3 = output.data.plots[1].find("f3");
      ASSERT_NE(f3, nullptr);
      ASSERT_EQ(f3->values.size(), 1u);
      EXPECT_NEAR(f3->values[0], expected, expected * 0.01);
      EXPECT_NE(output.data.log.find("Circuit: rc low-pass"), std::string::npos);
    }
    EXPECT_EQ(session.worker_pid(), pid) << "one worker runs every case";
    // Defaults apply again when a case names no parameter.
    const CaseOutput defaults = session.run_with_output({}, 30s);
    ASSERT_EQ(defaults.result.status, TaskStatus::SUCCESS);
    // With no values given, r * c is back at 1k * 1n = 1e-6. The case before ran with 1e-7, so a
    // leftover value would put the corner ten times too high.
    EXPECT_NEAR(corner_hz(defaults.data.plots[0]), 1.0 / (2 * kPi * 1e-6), 1.0 / (2 * kPi * 1e-6) * 0.01);
    session.stop(true);
    EXPECT_TRUE(testing::process_is_gone(pid));
  }
  EXPECT_EQ(testing::leftover_children(), "");
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

// A binary rawfile of ngspice -b, reduced to what the comparison needs:
// the values of every variable of every plot, in file order.
struct RawPlot {
  // Parallel to values: names[v] is the name of the variable whose numbers are in values[v].
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;  // per variable; complex: re, im interleaved
};

// Each plot is a text header, read line by line up to "Binary:", followed by raw doubles. The
// position after the last double is where the next plot's header starts, so the sizes taken from
// the header must be right for later plots to be found. A file that cannot be opened gives an
// empty list, which the callers' size checks catch.
std::vector<RawPlot> read_binary_rawfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<RawPlot> plots;
  std::size_t at = 0;
  while (at < data.size()) {
    bool complex = false;
    std::size_t variables = 0;
    std::size_t points = 0;
    RawPlot plot;
    for (;;) {
      const std::size_t end = data.find('\n', at);
      // No further line means no further complete header, for instance after trailing bytes; the
      // plots read so far are returned.
      if (end == std::string::npos) return plots;
      const std::string line = data.substr(at, end - at);
      at = end + 1;
      if (line.rfind("Flags:", 0) == 0) complex = line.find("complex") != std::string::npos;
      // The offsets 14 and 11 are the lengths of the labels "No. Variables:" and "No. Points:";
      // stoul skips the blanks before the number.
      if (line.rfind("No. Variables:", 0) == 0) variables = std::stoul(line.substr(14));
      if (line.rfind("No. Points:", 0) == 0) points = std::stoul(line.substr(11));
      // The count must already be known here, so this relies on "No. Variables:" coming earlier in
      // the header. The lines below it are consumed in the inner loop, which moves the shared
      // position past them.
      if (line.rfind("Variables:", 0) == 0) {
        for (std::size_t v = 0; v < variables; ++v) {
          const std::size_t next = data.find('\n', at);
          std::istringstream words(data.substr(at, next - at));
          std::size_t index = 0;
          std::string name;
          // A variable line holds an index, a name and a type. The index is read only to get past
          // it, and the type is left unread.
          words >> index >> name;
          plot.names.push_back(name);
          at = next + 1;
        }
      }
      if (line.rfind("Binary:", 0) == 0) break;
    }
    // The flag holds for the whole plot: in a complex plot every variable, the scale included,
    // takes two doubles per point.
    const std::size_t width = complex ? 2 : 1;
    plot.values.assign(variables, {});
    // The file stores all variables of point 0, then all of point 1, while values is grouped by
    // variable. Two complex variables over three points take 2 * 3 * 2 * 8 = 96 bytes.
    for (std::size_t p = 0; p < points; ++p) {
      for (std::size_t v = 0; v < variables; ++v) {
        for (std::size_t w = 0; w < width; ++w) {
          double value = 0;
          // The header has arbitrary length, so the doubles need not be aligned; memcpy reads them
          // from any offset.
          std::memcpy(&value, data.data() + at, sizeof value);
          at += sizeof value;
          plot.values[v].push_back(value);
        }
      }
    }
    plots.push_back(std::move(plot));
  }
  return plots;
}

TEST(NgspiceWorkerSession, NumbersAreBitIdenticalToNgspiceBatchMode) {
  testing::TempDir temp;
  // Parameters used in expressions, an AC and a transient analysis.
  const std::string templ = R"(two analyses
.param r=@R@ c=@C@ tau={r*c}
V1 in 0 dc 0 ac 1 pulse(0 1 0 {tau/10} {tau/10} {5*tau} {20*tau})
R1 in mid {r}
R2 mid out {r/2}
C1 mid 0 {c}
C2 out 0 {c*2}
.ac dec 10 1k 1g
.tran {tau/20} {10*tau}
.end
)";
  // Each placeholder occurs once in the template and is three characters long, so a single replace
  // does for each. The session's netlist and the reference come from the same text and differ in
  // these two values only.
  auto with = [&](const std::string& r, const std::string& c) {
    std::string text = templ;
    text.replace(text.find("@R@"), 3, r);
    text.replace(text.find("@C@"), 3, c);
    return text;
  };
  const std::string netlist = temp.write("model.cir", with("1k", "1n"));
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  session.start();
  // The factor 1.0 / 3.0 gives a capacitance with no short decimal form, so digits lost on the way
  // to ngspice would show in the results.
  const std::pair<double, double> cases[] = {{1.5e3, 2.2e-9}, {3.3e2, 1.0 / 3.0 * 1e-9}};
  for (const auto& [r, c] : cases) {
    SCOPED_TRACE("r=" + std::to_string(r));
    const CaseOutput output = session.run_with_output({{"c", c}, {"r", r}}, 60s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    // ngspice -b on the netlist with the values written in.
    const std::string reference =
        temp.write("reference.cir", with(number_text(r), number_text(c)));
    const std::string raw = temp.file("reference.raw");
    // The shell changes folder first because the netlist and the log are named relative to it. The
    // rawfile path comes from temp.file().
    const std::string command = "cd " + temp.path() + " && ngspice -b -r " + raw +
                                " reference.cir > reference.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<RawPlot> expected = read_binary_rawfile(raw);
    ASSERT_EQ(expected.size(), output.data.plots.size());
    for (std::size_t p = 0; p < expected.size(); ++p) {
      const Plot& plot = output.data.plots[p];
      ASSERT_EQ(plot.vectors.size(), expected[p].names.size());
      for (std::size_t v = 0; v < expected[p].names.size(); ++v) {
        // The rawfile names node voltages v(x) and source currents i(x).
        std::string name = expected[p].names[v];
        // Both forms lose two characters in front and one behind: "v(out)" becomes "out", and
        // "i(v1)" becomes "v1#branch", the names the session's plots use.
        if (name.rfind("v(", 0) == 0) name = name.substr(2, name.size() - 3);
        if (name.rfind("i(", 0) == 0) name = name.substr(2, name.size() - 3) + "#branch";
        SCOPED_TRACE(plot.name + "." + name);
        const Vector* vector = plot.find(name);
        ASSERT_NE(vector, nullptr);
        // A copy, because the imaginary parts of a complex scale are overwritten below before the
        // comparison.
        std::vector<double> wanted = expected[p].values[v];
        ASSERT_EQ(vector->values.size(), wanted.size());
        if (v == 0 && vector->is_complex) {
          // ngspice -b leaves the imaginary part of a complex scale unset in
          // its rawfile; the scale is real, so only the real parts count.
          for (std::size_t k = 1; k < wanted.size(); k += 2) wanted[k] = vector->values[k];
        }
        // Compares bytes, not rounded values: a difference in the last bit, or in the sign of a
        // zero, fails the test.
        EXPECT_EQ(std::memcmp(vector->values.data(), wanted.data(),
                              wanted.size() * sizeof(double)),
                  0);
      }
    }
  }
}

TEST(NgspiceWorkerSession, SpiceinitInTheNetlistsFolderAppliesAsForNgspiceBatchMode) {
  // A diode's forward voltage falls by about 2 mV per kelvin: a .spiceinit
  // that sets the temperature to 127 C must move it by some 0.2 V, for the
  // worker as for ngspice -b run in the same folder.
  testing::TempDir temp;
  const std::string netlist =
      "diode\n.param r=1k\nV1 in 0 dc 1\nR1 in a {r}\nD1 a 0 dmod\n.model dmod d\n.op\n.end\n";
  // Only the "hot" folder gets a .spiceinit; "room" stays at ngspice's default of 27 C, which
  // makes the difference 100 kelvin.
  temp.write("hot/.spiceinit", "option temp=127\n");
  double forward_v[2] = {0, 0};
  const char* folders[] = {"room", "hot"};
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(folders[f]);
    const std::string folder = temp.file(folders[f]);
    const std::string path = temp.write(std::string(folders[f]) + "/diode.cir", netlist);
    // The slot lies in the same folder as the netlist, and start() is not called: the first case
    // starts the worker.
    NgspiceWorkerSession session(0, options_for(path), folder + "/slot");
    const CaseOutput output = session.run_with_output({}, 60s);
    session.stop(true);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    ASSERT_EQ(output.data.plots.size(), 1u);
    const Vector* a = output.data.plots[0].find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->values.size(), 1u);
    forward_v[f] = a->values[0];

    const std::string command = "cd " + folder + " && ngspice -b -r reference.raw diode.cir > "
                                "reference.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<RawPlot> expected = read_binary_rawfile(folder + "/reference.raw");
    ASSERT_EQ(expected.size(), 1u);
    bool found = false;
    for (std::size_t v = 0; v < expected[0].names.size(); ++v) {
      if (expected[0].names[v] != "v(a)") continue;
      found = true;
      // Exact equality is meant here: worker and batch mode solve the same netlist at the same
      // temperature. The flag found guards against a loop that matches no name and so checks
      // nothing.
      EXPECT_EQ(expected[0].values[v], a->values);
    }
    EXPECT_TRUE(found);
  }
  EXPECT_GT(forward_v[0], 0.5);
  // Some 0.2 V is expected for 100 kelvin at 2 mV each; half of that is enough to prove that the
  // file was applied, without depending on the exact diode model.
  EXPECT_GT(forward_v[0] - forward_v[1], 0.1) << "room " << forward_v[0] << " V, hot "
                                              << forward_v[1] << " V";
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceWorkerSession, IncludesResolveFromTheNetlistsFolderAndRawfilesAreKept) {
  testing::TempDir temp;
  temp.write("models/parts.inc", "R1 in out {r}\nC1 out 0 1n\n");
  // The first line of a netlist is its title, so the word "include" there has no effect. The real
  // .include names a file beside the netlist, while the slot is a different folder, so a lookup
  // from the slot would not find it.
  const std::string netlist = temp.write("models/top.cir",
                                         "include\n.param r=1k\nV1 in 0 dc 0 ac 1\n"
                                         ".include parts.inc\n.ac dec 10 1 1e9\n.end\n");
  NgspiceWorkerOptions options = options_for(netlist);
  options.write_rawfile = true;
  NgspiceWorkerSession session(0, options, temp.file("slot"));
  const CaseOutput first = session.run_with_output({{"r", 2e3}}, 30s);
  ASSERT_EQ(first.result.status, TaskStatus::SUCCESS) << first.result.message;
  const CaseOutput second = session.run_with_output({{"r", 4e3}}, 30s);
  ASSERT_EQ(second.result.status, TaskStatus::SUCCESS) << second.result.message;
  // Separate folders are what keep the second case from overwriting the first one's case.raw; both
  // files are read only after both cases have run.
  EXPECT_NE(first.result.work_dir, second.result.work_dir);
  const std::vector<RawPlot> kept_first = read_binary_rawfile(first.result.work_dir + "/case.raw");
  const std::vector<RawPlot> kept_second =
      read_binary_rawfile(second.result.work_dir + "/case.raw");
  ASSERT_EQ(kept_first.size(), 1u);
  ASSERT_EQ(kept_second.size(), 1u);
  // Each snapshot holds its own case's numbers: the same as its vectors.
  const Vector* out = first.data.plots[0].find("out");
  ASSERT_NE(out, nullptr);
  for (std::size_t v = 0; v < kept_first[0].names.size(); ++v) {
    // Either spelling of the node's name is accepted in the kept rawfile.
    if (kept_first[0].names[v] != "v(out)" && kept_first[0].names[v] != "out") continue;
    EXPECT_EQ(kept_first[0].values[v], out->values);
    // The second case doubles r, so its output must differ; equal numbers would mean that both
    // files hold the same case.
    EXPECT_NE(kept_second[0].values[v], out->values);
  }
}

TEST(NgspiceWorkerSession, UnknownParametersAndBadValuesNeverRun) {
  testing::TempDir temp;
  const std::string netlist = temp.write("rc.cir", kRcNetlist);
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  session.start();
  const pid_t pid = session.worker_pid();
  const CaseOutput typo = session.run_with_output({{"rr", 1.0}}, 30s);
  EXPECT_EQ(typo.result.status, TaskStatus::EXCEPTION);
  // The message lists the declared names in netlist order, r before c, so that a typing error can
  // be corrected from the message alone.
  EXPECT_EQ(typo.result.message, "unknown parameter: rr; the netlist declares: r, c");
  const CaseOutput nan = session.run_with_output({{"r", std::nan("")}}, 30s);
  EXPECT_EQ(nan.result.status, TaskStatus::EXCEPTION);
  EXPECT_EQ(nan.result.message, "parameter r is not finite: nan");
  // A refused case must leave the worker as it was, so the process id is still the one from
  // start().
  EXPECT_EQ(session.worker_pid(), pid);
  const CaseOutput fine = session.run_with_output({{"r", 1.0}}, 30s);
  EXPECT_EQ(fine.result.status, TaskStatus::SUCCESS);
  // This is the third call but the first case to reach the worker: the two refused ones are not
  // counted.
  EXPECT_NE(fine.result.detail.find("cases_on_worker=1"), std::string::npos) << fine.result.detail;
}

TEST(NgspiceWorkerSession, StartFailuresSayWhy) {
  testing::TempDir temp;
  struct Row {
    const char* label;
    std::string netlist;
    std::string executable;
    const char* expected;
  };
  // A FIFO in place of the netlist must fail at once, not wait for a writer.
  const std::string fifo = temp.file("fifo.cir");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Row rows[] = {
      {"missing netlist", temp.file("absent.cir"), CORVANTIDE_NGSPICE_WORKER_PATH,
       "cannot read the netlist"},
      {"fifo for a netlist", fifo, CORVANTIDE_NGSPICE_WORKER_PATH, "cannot read the netlist"},
      {"missing worker", temp.write("ok.cir", kRcNetlist), temp.file("no-such-worker"),
       "failed to start the ngspice worker"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    NgspiceWorkerOptions options = options_for(row.netlist);
    options.worker_executable = row.executable;
    NgspiceWorkerSession session(0, options, temp.file("slot"));
    // start() reports failure by throwing, while run_with_output() below reports the same failure
    // as a status. Both ways are checked on one session, which also shows that it can still be
    // called after a failed start.
    try {
      session.start();
      ADD_FAILURE() << "start() did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.expected), std::string::npos) << e.what();
    }
    const CaseOutput output = session.run_with_output({}, 5s);
    EXPECT_EQ(output.result.status, TaskStatus::STARTUP_FAILED);
  }
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceWorkerSession, FaultsEndInTheirStatusAndTheSlotRecovers) {
  struct Fault {
    const char* label;
    const char* netlist;
    int timeout_seconds;
    bool kill_mid_case;
    TaskStatus status;
    const char* message_part;  // in the result's message
    bool fresh_worker;         // the next case runs on another worker
  };
  // In the no-convergence netlist y follows x at about 0.999 of its value. After 50 ns x must be 0
  // if y is above 0.5 and 1 if it is not, so no voltage fits. The singular one puts 1 V and 2 V
  // across the same node. The endless runs ask for 1000 s in steps of 1 ps, about 1e15 steps.
  const Fault faults[] = {
      {"undefined parameter in an expression",
       "undef\n.param r=1k\nV1 in 0 dc 1 ac 1\nR1 in out {r*zz}\nC1 out 0 1n\n.ac dec 10 1 1e6\n",
       30, false, TaskStatus::SIMULATION_FAILED, "Undefined parameter", true},
      {"bad value", "bad\n.param r=1k\nV1 in 0 dc 1 ac 1\nR1 in out abc\nC1 out 0 1n\n.ac dec 10 1 1e6\n",
       30, false, TaskStatus::SIMULATION_FAILED, "unknown parameter (abc)", false},
      {"singular matrix", "singular\n.param r=1k\nV1 in 0 dc 1\nV2 in 0 dc 2\nR1 in 0 {r}\n.op\n",
       30, false, TaskStatus::SIMULATION_FAILED, "Error", false},
      {"no convergence",
       "noconv\n.param r=1k\nB1 x 0 V = time > 50n ? (v(y) > 0.5 ? 0 : 1) : 0\nR1 x y {r}\n"
       "R2 y 0 1meg\n.tran 1n 100n\n",
       30, false, TaskStatus::SIMULATION_FAILED, "Timestep too small", false},
      {"endless run",
       "endless\n.param r=1k\nV1 in 0 sin(0 1 1k)\nR1 in out {r}\nC1 out 0 1n\n"
       ".tran 1p 1000 0 1p\n",
       1, false, TaskStatus::TIMEOUT, "ngspice worker timed out after 1 s", true},
      {"worker killed",
       "killed\n.param r=1k\nV1 in 0 sin(0 1 1k)\nR1 in out {r}\nC1 out 0 1n\n"
       ".tran 1p 1000 0 1p\n",
       30, true, TaskStatus::TRANSPORT_FAILURE, "ngspice worker died: exit_code=137", true},
  };
  const std::string good = "good\n.param r=1k\nV1 in 0 dc 0 ac 1\nR1 in out {r}\nC1 out 0 1n\n"
                           ".ac dec 10 1 1e9\n.end\n";
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.label);
    testing::TempDir temp;
    // One netlist for both cases: the fault's, then a good one in its place
    // is not possible (the worker reads the netlist once), so the fault
    // netlist's slot is checked with a second session on the good netlist
    // only for leftovers; the recovery runs the faulty netlist again.
    const std::string netlist = temp.write("fault.cir", std::string(fault.netlist) + ".end\n");
    NgspiceWorkerOptions options = options_for(netlist);
    options.restart_attempts = 0;
    NgspiceWorkerSession session(0, options, temp.file("slot"));
    session.start();
    // Kept from before the fault, as worker_pid() no longer gives this number once the worker has
    // been dropped.
    const pid_t first_pid = session.worker_pid();
    std::thread killer;
    if (fault.kill_mid_case) {
      // The delay lets the case get under way before the kill. The id is captured by value, so the
      // thread does not touch the session while the main thread is using it. The expected exit
      // code 137 is 128 + 9, the number of SIGKILL.
      killer = std::thread([first_pid] {
        std::this_thread::sleep_for(300ms);
        ::kill(first_pid, SIGKILL);
      });
    }
    const auto begin = std::chrono::steady_clock::now();
    const CaseOutput output = session.run_with_output({{"r", 2e3}}, std::chrono::seconds(fault.timeout_seconds));
    if (killer.joinable()) killer.join();
    // Below the 30 s limit of the killed case, so the session has to notice the death itself;
    // waiting for the time limit to run out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(output.result.status, fault.status) << output.result.message;
    EXPECT_NE(output.result.message.find(fault.message_part), std::string::npos)
        << output.result.message;
    EXPECT_TRUE(output.data.plots.empty()) << "no partial data passed on";
    if (fault.fresh_worker) {
      EXPECT_TRUE(testing::process_is_gone(first_pid));
      // The replacement is started lazily: right after the fault there is no worker, and the id
      // stays -1 until the next case.
      EXPECT_EQ(session.worker_pid(), -1) << "a fresh worker is started for the next case";
    } else {
      EXPECT_EQ(session.worker_pid(), first_pid) << "the worker is reused";
    }
    // The slot runs the next case: the same fault again, then stops cleanly.
    // An endless run nobody kills this time needs no long limit: its status is not checked.
    const CaseOutput again = session.run_with_output(
        {{"r", 3e3}}, std::chrono::seconds(fault.kill_mid_case ? 2 : fault.timeout_seconds));
    // Nobody kills the second run, so in that row it ends differently from the first, and the
    // expected status does not apply.
    if (!fault.kill_mid_case) {
      EXPECT_EQ(again.result.status, fault.status) << again.result.message;
    }
    session.stop(true);

    // A good netlist in a slot right after: the worker runs it.
    const std::string healthy = temp.write("good.cir", good);
    // A new session with its own slot number and folder, in the same temporary folder as the one
    // just stopped.
    NgspiceWorkerSession next(1, options_for(healthy), temp.file("slot2"));
    EXPECT_EQ(next.run_with_output({{"r", 2e3}}, 30s).result.status, TaskStatus::SUCCESS);
    next.stop(true);
    EXPECT_EQ(testing::leftover_children(), "");
  }
}

// A load of seconds (300,000 resistors in parallel; the analysis takes a
// tenth of a second): a case's limit does not include it, and a load past
// its own limit says that the load ran out.
TEST(NgspiceWorkerSession, TheLoadHasATimeLimitOfItsOwn) {
  struct Row {
    const char* label;
    int case_seconds;
    std::int64_t load_seconds;
    TaskStatus status;
    const char* message_part;
  };
  // The two rows swap which limit is short. In the first a 2 s case limit must not count the load;
  // in the second the case has 300 s, so only the load's limit of 1 s can end it. The empty
  // message part is found in any message, so the first row checks the status alone.
  const Row rows[] = {
      {"a load longer than the case's limit", 2, 300, TaskStatus::SUCCESS, ""},
      {"a load past its own limit", 300, 1, TaskStatus::TIMEOUT,
       "timed out loading the circuit: the load's own limit of 1 s ran out"},
  };
  // The resistors in an included file: the worker writes the case's deck
  // with its .include line, so only ngspice reads them per load.
  std::string resistors;
  for (int i = 0; i < 300000; ++i) resistors += "R" + std::to_string(i) + " a 0 1e9\n";
  const std::string text = "slow load\n.param r=1meg\n.include \"resistors.inc\"\nRload a 0 {r}\nV1 a 0 1\n.op\n.end\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testing::TempDir temp;
    (void)temp.write("resistors.inc", resistors);
    NgspiceWorkerOptions options = options_for(temp.write("slow.cir", text));
    // Set apart from the case limit, which is passed with each call to run_with_output().
    options.load_timeout_seconds = row.load_seconds;
    options.restart_attempts = 0;
    NgspiceWorkerSession session(0, options, temp.file("slot"));
    const CaseOutput output = session.run_with_output({{"r", 2e6}}, std::chrono::seconds(row.case_seconds));
    EXPECT_EQ(output.result.status, row.status) << output.result.message;
    EXPECT_NE(output.result.message.find(row.message_part), std::string::npos) << output.result.message;
    if (row.status == TaskStatus::SUCCESS) {
      ASSERT_EQ(output.data.plots.size(), 1u);
      const Vector* branch = output.data.plots[0].find("v1#branch");
      ASSERT_NE(branch, nullptr);
      // 1 V across 2 Mohm and 300,000 x 1 Gohm in parallel: 0.5 uA + 300 uA.
      EXPECT_NEAR(-branch->values.at(0), 1.0 / 2e6 + 3e5 / 1e9, 1e-12);
    }
    session.stop(true);
    EXPECT_EQ(testing::leftover_children(), "");
  }
}

TEST(NgspiceWorkerSession, InterruptEndsTheRunningCaseAndTheSessionGoesOn) {
  testing::TempDir temp;
  // The stop time is the parameter t, so one netlist serves both as a run that does not end in
  // time, with the default of 1000 s, and as a short one.
  const std::string netlist =
      temp.write("long.cir",
                 "long\n.param r=1k t=1000\nV1 in 0 sin(0 1 1k)\nR1 in out {r}\nC1 out 0 1n\n"
                 ".tran 1p {t} 0 1p\n.end\n");
  NgspiceWorkerSession session(0, options_for(netlist), temp.file("slot"));
  session.start();
  session.interrupt();  // idle: nothing happens
  const pid_t pid = session.worker_pid();
  EXPECT_GT(pid, 0);
  // The interrupt comes from a second thread because run_with_output() blocks this one. It is
  // joined before the results are checked, so it cannot outlive the session it refers to.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    session.interrupt();
  });
  const CaseOutput output = session.run_with_output({}, 60s);
  interrupter.join();
  EXPECT_EQ(output.result.status, TaskStatus::TRANSPORT_FAILURE);
  EXPECT_EQ(output.result.message.rfind("interrupted", 0), 0u) << output.result.message;
  // An interrupt costs the worker: the running process is ended, and the next case gets a new one.
  EXPECT_TRUE(testing::process_is_gone(pid));
  // With t at 1 ns the run has about 1000 steps of 1 ps and finishes at once, which shows that the
  // earlier interrupt does not carry over to this case.
  const CaseOutput next = session.run_with_output({{"t", 1e-9}}, 60s);
  EXPECT_EQ(next.result.status, TaskStatus::SUCCESS) << next.result.message;
  session.stop(true);
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceWorkerSession, RecyclesItsWorkerUnseenAfterTheGivenNumberOfCases) {
  testing::TempDir temp;
  const std::string netlist = temp.write("rc.cir", kRcNetlist);
  NgspiceWorkerOptions options = options_for(netlist);
  options.recycle_after_cases = 3;
  NgspiceWorkerSession session(0, options, temp.file("slot"));
  session.start();
  std::vector<pid_t> pids;
  // Seven cases with a limit of three use three workers: cases 0 to 2, 3 to 5, and 6. The id is
  // read after each case, so pids[i] is the worker that ran case i.
  for (int i = 0; i < 7; ++i) {
    const CaseOutput output = session.run_with_output({{"r", 1e3 + i}}, 30s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    pids.push_back(session.worker_pid());
  }
  EXPECT_EQ(pids[0], pids[2]);
  EXPECT_NE(pids[2], pids[3]);
  EXPECT_EQ(pids[3], pids[5]);
  EXPECT_NE(pids[5], pids[6]);
  EXPECT_TRUE(testing::process_is_gone(pids[0]));
  session.stop(true);
  EXPECT_EQ(testing::leftover_children(), "");
}

// The names of a plot's vectors in name order, joined by spaces.
std::string vector_names(const Plot& plot) {
  // Sorting makes the text independent of the order in which the plot lists its vectors. A plot
  // without vectors gives an empty string.
  std::vector<std::string> sorted;
  for (const Vector& vector : plot.vectors) sorted.push_back(vector.name);
  std::sort(sorted.begin(), sorted.end());
  std::string names;
  for (const std::string& name : sorted) names += (names.empty() ? "" : " ") + name;
  return names;
}

TEST(NgspiceWorkerSession, ReturnsTheSelectedVectorsWithTheirScalesAndEveryScalar) {
  testing::TempDir temp;
  const std::string netlist = temp.write("rc.cir", kRcNetlist);
  struct Selection {
    bool keep;
    std::vector<std::string> names;
    const char* ac_vectors;  // the AC plot's, in name order; the measure plot always has f3
  };
  // With keep false the names do not matter and everything comes back. Otherwise "V(OUT)" selects
  // out, so case and the v() form are ignored, and the plot's scale comes along with any match. A
  // name that matches nothing brings no scale either.
  const Selection selections[] = {
      {false, {}, "frequency in out v1#branch"},
      {true, {"V(OUT)"}, "frequency out"},
      {true, {"in", "v1#branch"}, "frequency in v1#branch"},
      {true, {"frequency"}, "frequency"},
      {true, {"nowhere"}, ""},
      {true, {}, ""},
  };
  for (const Selection& selection : selections) {
    SCOPED_TRACE(selection.ac_vectors);
    NgspiceWorkerOptions options = options_for(netlist);
    options.keep_vectors = selection.keep;
    options.vector_names = selection.names;
    NgspiceWorkerSession session(0, options, temp.file("slot"));
    const CaseOutput output = session.run_with_output({{"r", 2e3}}, 30s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    // Both plots are returned for every selection, even when the AC plot has no vectors left, and
    // the measured f3 is there whether or not it was named.
    ASSERT_EQ(output.data.plots.size(), 2u);
    EXPECT_EQ(vector_names(output.data.plots[0]), selection.ac_vectors);
    EXPECT_EQ(vector_names(output.data.plots[1]), "f3");
    const double expected = 1.0 / (2 * kPi * 2e3 * 1e-9);
    EXPECT_NEAR(output.data.plots[1].vectors[0].values[0], expected, expected * 0.01);
    // Some selections leave out the output node, and corner_hz() would then return 0.0.
    if (output.data.plots[0].find("out") != nullptr) {
      EXPECT_NEAR(corner_hz(output.data.plots[0]), expected, expected * 0.01);
    }
    session.stop(true);
  }
  EXPECT_EQ(testing::leftover_children(), "");
}

TEST(NgspiceWorkerSession, LargeResultsGrowTheSharedMemoryAndSmallOnesFollow) {
  // A 300-stage RC ladder over 2,001 frequencies: 9.6 MB of values a case,
  // beyond the shared memory's first size; at 1 Hz every node follows the
  // source (the ladder's time constants are far shorter), at 10 MHz the last
  // one is far below it.
  testing::TempDir temp;
  std::string ladder = "ladder\n.param r=10\nV1 n0 0 dc 0 ac 1\n";
  for (int k = 1; k <= 300; ++k) {
    ladder += "R" + std::to_string(k) + " n" + std::to_string(k - 1) + " n" + std::to_string(k) +
              " {r}\nC" + std::to_string(k) + " n" + std::to_string(k) + " 0 1p\n";
  }
  ladder += ".ac lin 2001 1 10meg\n.end\n";
  const std::string large = temp.write("ladder.cir", ladder);
  NgspiceWorkerSession session(0, options_for(large), temp.file("slot"));
  std::vector<double> first;
  // The third case repeats the first, with a different one between them, so values left in the
  // shared memory by the second would show as a difference.
  for (const double r : {10.0, 20.0, 10.0}) {
    const CaseOutput output = session.run_with_output({{"r", r}}, 60s);
    ASSERT_EQ(output.result.status, TaskStatus::SUCCESS) << output.result.message;
    const Plot& ac = output.data.plots.at(0);
    ASSERT_EQ(ac.vectors.size(), 303u);  // 301 nodes, the source's current and the frequency
    const Vector* last = ac.find("n300");
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->point_count(), 2001u);
    const std::vector<double> gain = magnitudes(*last);
    // At r = 10 the ladder has 3 kohm and 300 pF in total, a product of 0.9 us. That is nothing
    // against a period of 1 s, but much longer than the 0.1 us period at 10 MHz.
    EXPECT_NEAR(gain.front(), 1.0, 1e-6);
    EXPECT_LT(gain.back(), 0.5);
    if (first.empty()) {
      first = last->values;
    } else if (r == 10.0) {
      EXPECT_EQ(last->values, first) << "the same case gives the same values after a larger one";
    }
  }
  session.stop(true);
}

// One frame from a worker's reply pipe: its type and payload.
std::pair<worker_protocol::FrameType, std::string> read_reply(int fd) {
  // QUIT with an empty payload stands for a closed pipe or a bad header. It is neither LOG nor
  // LOAD, so a loop that skips those two ends on it instead of spinning.
  char header_bytes[worker_protocol::kHeaderBytes];
  worker_protocol::Header header;
  if (!worker_protocol::read_exact(fd, header_bytes, sizeof header_bytes) ||
      !worker_protocol::decode_header(header_bytes, &header)) {
    return {worker_protocol::FrameType::QUIT, ""};
  }
  std::string payload(header.length, '\0');
  if (!worker_protocol::read_exact(fd, payload.data(), payload.size())) return {worker_protocol::FrameType::QUIT, ""};
  return {header.type, payload};
}

// A worker started by hand with its two pipes only (no shared memory), as a
// host would without a session; the host's ends of the pipes.
struct HandStartedWorker {
  // The defaults mean "not started". Once it has started, the test that asked for the worker owns
  // both descriptors and has to close them and wait for the process.
  pid_t pid = -1;
  int command = -1;  // write end
  int reply = -1;    // read end
};

HandStartedWorker start_by_hand(std::vector<std::string> argv) {
  int command[2];
  int reply[2];
  HandStartedWorker worker;
  if (!process::make_pipe(command)) return worker;
  if (!process::make_pipe(reply)) {
    for (int fd : command) ::close(fd);
    return worker;
  }
  // Above the child's numbers (see process::SpawnOptions::extra_fds).
  const int command_read = ::fcntl(command[0], F_DUPFD_CLOEXEC, 10);
  const int reply_write = ::fcntl(reply[1], F_DUPFD_CLOEXEC, 10);
  process::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  spawn.extra_fds = {{command_read, 3}, {reply_write, 4}};
  worker.pid = process::spawn(spawn).pid;
  // This process must give up the child's ends. With the reply pipe's write end still open here,
  // reading would not see end of file when the worker exits.
  for (int fd : {command[0], reply[1], command_read, reply_write}) ::close(fd);
  worker.command = command[1];
  worker.reply = reply[0];
  return worker;
}

// Sends one RUN frame: no parameters, no rawfile, the case folder given
// (none: the worker stays in the netlist's folder).
bool send_run(int fd, const std::string& run_dir) {
  // The fields have no names on the wire, so the order counts: case number, number of values, case
  // folder, rawfile flag. With a count of 0 the folder follows directly.
  worker_protocol::Writer run;
  run.u64(0);
  run.u32(0);
  run.str(run_dir);
  run.u8(0);
  const std::string frame = run.frame(worker_protocol::FrameType::RUN);
  return worker_protocol::write_all(fd, frame.data(), frame.size());
}

TEST(NgspiceWorkerSession, WorkerStartedWithoutSharedMemorySendsValuesThroughThePipe) {
  testing::TempDir temp;
  const std::string netlist = temp.write("rc.cir", kRcNetlist);
  const HandStartedWorker worker = start_by_hand({CORVANTIDE_NGSPICE_WORKER_PATH, netlist, "--vectors", "out"});
  ASSERT_GT(worker.pid, 0);
  // The worker sends HELLO before any result, so it is taken off the pipe before the run is
  // requested.
  ASSERT_EQ(read_reply(worker.reply).first, worker_protocol::FrameType::HELLO);
  ASSERT_TRUE(send_run(worker.command, temp.file("")));
  std::pair<worker_protocol::FrameType, std::string> result;
  do {
    result = read_reply(worker.reply);
  } while (result.first == worker_protocol::FrameType::LOG || result.first == worker_protocol::FrameType::LOAD);
  ASSERT_EQ(result.first, worker_protocol::FrameType::RESULT);
  // Fields are read strictly in order, so the ones of no interest here still have to be read and
  // dropped; leaving one out would shift all that follow.
  worker_protocol::Reader reader(result.second);
  EXPECT_EQ(reader.u8(), 0);  // outcome OK
  (void)reader.str();
  for (int i = 0; i < 6; ++i) (void)reader.u64();
  EXPECT_EQ(reader.u8(), 0) << "values in the frame";
  EXPECT_EQ(reader.u64(), 0u);
  // Two plots, the AC analysis and the measurements. Only the first plot's header and its first
  // vector are read.
  ASSERT_EQ(reader.u32(), 2u);
  (void)reader.str();
  (void)reader.str();
  (void)reader.str();
  (void)reader.u8();
  // Only "out" was asked for; the second vector is the frequency scale that comes with it.
  ASSERT_EQ(reader.u32(), 2u);
  EXPECT_EQ(reader.str(), "out");
  (void)reader.str();
  EXPECT_EQ(reader.u8(), 1);
  Vector out;
  // Set by hand because the vector is rebuilt from the frame: with pairs of doubles, point_count()
  // has to give 181, the number of sweep points, not 362.
  out.is_complex = true;
  out.values = reader.doubles();
  EXPECT_EQ(out.point_count(), 181u);
  EXPECT_NEAR(magnitudes(out).front(), 1.0, 1e-6);
  EXPECT_TRUE(reader.ok());
  ::close(worker.command);
  // Closing the command pipe just above is the only request to stop; the worker must then exit by
  // itself within 5 s.
  EXPECT_EQ(process::wait_until(worker.pid, process::Clock::now() + 5s).state,
            process::WaitState::EXITED);
  ::close(worker.reply);
}

TEST(NgspiceWorkerSession, WorkerEndsWhenItsHostIsGone) {
  // The host's end of the command pipe closing stands for the host's death:
  // the worker's watcher ends it even while a long analysis runs.
  testing::TempDir temp;
  const std::string netlist =
      temp.write("long.cir", "long\nV1 in 0 sin(0 1 1k)\nR1 in out 1k\nC1 out 0 1n\n"
                             ".tran 1p 1000 0 1p\n.end\n");
  const HandStartedWorker worker = start_by_hand({CORVANTIDE_NGSPICE_WORKER_PATH, netlist});
  ASSERT_GT(worker.pid, 0);
  // One RUN frame with no parameters and no rawfile, then the host "dies"
  // while the analysis runs.
  ASSERT_TRUE(send_run(worker.command, ""));
  // Gives the worker time to load the netlist and enter the analysis. The check below makes sure
  // that it is still running, as otherwise its end would prove nothing about the closed pipe.
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(testing::process_is_gone(worker.pid, 0ms)) << "the worker ended before its analysis";
  const auto closed_at = std::chrono::steady_clock::now();
  ::close(worker.command);
  const process::WaitResult waited =
      process::wait_until(worker.pid, process::Clock::now() + 5s);
  EXPECT_EQ(waited.state, process::WaitState::EXITED);
  // The wait allows 5 s but the test demands less than 1 s, so a worker that is merely slow is
  // reported as late and not as stuck.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);
  // A worker that did not end is killed here, so that its endless analysis does not go on after
  // the test.
  if (waited.state != process::WaitState::EXITED) process::kill_group(worker.pid);
  ::close(worker.reply);
}

}  // namespace
}  // namespace cvn
