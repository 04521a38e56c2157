// The rawfile reader on files the real ngspice writes (AC, TRAN, DC, OP,
// several plots in one file, a run killed mid-transient), with the numbers
// checked against circuit theory and the binary form against the ASCII form
// of the same run; and on damaged and odd files made from that layout.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ngspice/ngspice_test_support.h"
#include "results/ngspice_rawfile.h"

// Runs a SPICE simulator as a child process on small netlists and checks that the plots read back
// from its output match closed-form circuit results. Data go from netlist text through run_ngspice
// to a file path, then through read_ok to Plot objects, which vector_of and expect_same_plots
// examine. Further tests derive damaged copies from complete files, or build files by hand with
// header and doubles and need no simulator. The block readers are held to the same results:
// unblocked and unrowed check the memory layout, then convert to ordinary plots so that one
// comparison serves the different ways of reading.
extern char** environ;

namespace cvn {
namespace {

using testing::TempDir;

// An unset or an empty CORVANTIDE_NGSPICE falls back to the fixed path. The result has to be a
// path and not a bare program name, because start_ngspice uses posix_spawn, which does not search
// PATH.
std::string real_ngspice() {
  const char* configured = std::getenv("CORVANTIDE_NGSPICE");
  return configured && *configured ? configured : "/usr/bin/ngspice";
}

// Binary mode keeps the bytes as they are on disk, which the offset arithmetic of the tests
// depends on. A file that cannot be opened yields an empty string and no error, so callers check
// for the content they need.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `ngspice -b -r raw netlist` in dir with its output in dir/ngspice.log;
// ascii asks for the ASCII form through ngspice's SPICE_ASCIIRAWFILE.
pid_t start_ngspice(const TempDir& dir, const std::string& netlist, const std::string& raw, bool ascii) {
  // The environment is copied without an inherited SPICE_ASCIIRAWFILE. Otherwise a setting in the
  // caller's shell would reach the child and turn runs that ask for the binary form into ASCII
  // ones.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("SPICE_ASCIIRAWFILE=", 0) != 0) env_text.emplace_back(*e);
  }
  if (ascii) env_text.emplace_back("SPICE_ASCIIRAWFILE=1");
  // envp holds pointers into the strings of env_text, so it is filled after the last string has
  // been added: a later emplace_back could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs pointers to writable characters, hence these named strings in place of literals.
  // They have to live until posix_spawn returns.
  std::string program = real_ngspice();
  std::string batch = "-b";
  std::string raw_flag = "-r";
  std::string raw_path = dir.file(raw);
  std::string netlist_path = dir.file(netlist);
  char* argv[] = {program.data(), batch.data(), raw_flag.data(), raw_path.data(), netlist_path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input the child reads end of file at once and cannot sit waiting
  // for commands from a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = dir.file("ngspice.log");
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log when it is
  // duplicated onto 2. In the other order, error output would go to the test's own standard
  // output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number and leaves errno aside; a failed start is folded into -1,
  // which callers test before they wait or kill.
  return rc == 0 ? pid : -1;
}

// Runs ngspice to its end; returns the rawfile's path.
std::string run_ngspice(const TempDir& dir, const std::string& netlist_text, const std::string& raw, bool ascii) {
  // The netlist takes its name from the rawfile, three.raw.cir for three.raw, so runs with
  // different rawfiles in one directory keep their netlists apart. ngspice.log is shared and holds
  // the last run's output.
  const std::string netlist = raw + ".cir";
  dir.write(netlist, netlist_text);
  const pid_t pid = start_ngspice(dir, netlist, raw, ascii);
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a string. The run therefore goes on after a failure, and the guard on
  // pid below is needed.
  EXPECT_GT(pid, 0) << "ngspice could not be started: " << real_ngspice();
  int status = 0;
  // waitpid with -1 would wait for whichever child ends first, so a failed start skips it. The
  // status then stays 0, which reads as a normal exit, and the failure is reported by the check on
  // pid alone.
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_bytes(dir.file("ngspice.log"));
  return dir.file(raw);
}

// Failure is recorded but does not stop the caller, who gets whatever data the result holds. Tests
// therefore assert the number of plots before they index or call front(). The std::move is needed
// because a member of a local is not moved implicitly on return.
std::vector<Plot> read_ok(const std::string& path) {
  Result<std::vector<Plot>> result = read_ngspice_rawfile(path);
  EXPECT_TRUE(result.ok()) << result.message;
  return std::move(result.data);
}

// A missing name throws, which gtest reports as a failure of the running test, so callers can use
// the result without a null check. The reference points into the plot, which must outlive it.
const Vector& vector_of(const Plot& plot, const std::string& name) {
  const Vector* vector = plot.find(name);
  if (vector == nullptr) throw std::runtime_error("no vector " + name + " in " + plot.name);
  return *vector;
}

// Complex vectors store real and imaginary parts in turn, so point 3 is at values[6] and
// values[7]. The vector must be complex: on a real one the index would run past the end.
std::complex<double> complex_at(const Vector& vector, std::size_t i) {
  return {vector.values[2 * i], vector.values[2 * i + 1]};
}

// Every vector of the plot has as many points as its scale.
void expect_consistent(const Plot& plot) {
  // A failed ASSERT leaves this helper but not the test that called it. It protects the front()
  // calls below from an empty list.
  ASSERT_FALSE(plot.vectors.empty());
  EXPECT_EQ(plot.scale, plot.vectors.front().name);
  // The first vector is the scale and stays real even in a complex plot, where its neighbours hold
  // pairs of doubles.
  EXPECT_FALSE(plot.vectors.front().is_complex);
  for (const Vector& vector : plot.vectors) {
    // The scale is recognised by address, not by name. In a complex plot the expected flag is thus
    // false for the first vector and true for the others; in a real plot it is false throughout.
    EXPECT_EQ(vector.is_complex, plot.is_complex && &vector != &plot.vectors.front()) << vector.name;
    EXPECT_EQ(vector.point_count(), plot.vectors.front().point_count()) << vector.name;
  }
}

// gtest builds a new fixture object per test, so the tests do not share files through dir_.
// ngspice_ is set during construction, before SetUp reads it.
class NgspiceRawfileTest : public testing::ChildCheckedTest {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body. A machine without the
  // simulator thus fails with this message and does not pass by skipping.
  void SetUp() override { ASSERT_EQ(::access(ngspice_.c_str(), X_OK), 0) << "ngspice is needed at " << ngspice_; }

  std::string ngspice_ = real_ngspice();
  TempDir dir_;
};

// R = 1 kOhm and C = 1/(2 pi 1e6) F put the corner at 1 kHz, a point of the sweep.
const char* kRcAc =
    "rc low-pass ac\n"
    "v1 in 0 dc 0 ac 1\n"
    "r1 in out 1k\n"
    "c1 out 0 159.15494309189535n\n"
    ".ac dec 10 10 100k\n"
    ".end\n";

// Compares the whole sweep with the transfer function 1 / (1 + j 2 pi f RC), then looks at the
// corner, where the magnitude is 1/sqrt(2) and the phase -45 degrees.
TEST_F(NgspiceRawfileTest, RcLowPassIsThreeDecibelsDownAtItsCorner) {
  const std::vector<Plot> plots = read_ok(run_ngspice(dir_, kRcAc, "ac.raw", false));
  ASSERT_EQ(plots.size(), 1u);
  const Plot& ac = plots.front();
  EXPECT_EQ(ac.name, "AC Analysis");
  EXPECT_EQ(ac.title, "rc low-pass ac");
  EXPECT_TRUE(ac.is_complex);
  EXPECT_FALSE(ac.truncated);
  EXPECT_EQ(ac.scale, "frequency");
  expect_consistent(ac);
  const Vector& frequency = vector_of(ac, "frequency");
  const Vector& out = vector_of(ac, "v(out)");
  EXPECT_EQ(frequency.type, "frequency");
  EXPECT_EQ(out.type, "voltage");
  EXPECT_EQ(vector_of(ac, "i(v1)").type, "current");
  // 10 Hz to 100 kHz is four decades at 10 points each, plus the end point: 4 * 10 + 1 = 41.
  ASSERT_EQ(frequency.point_count(), 41u);
  // Must agree with r1 and c1 in kRcAc: 1e3 * 159.15e-9 is 1.5915e-4 s, and 1 / (2 pi * 1.5915e-4)
  // is 1 kHz.
  const double rc = 1e3 * 159.15494309189535e-9;
  std::size_t corner = 0;
  for (std::size_t i = 0; i < frequency.values.size(); ++i) {
    const double f = frequency.values[i];
    const std::complex<double> expected = 1.0 / std::complex<double>(1.0, 2.0 * std::numbers::pi * f * rc);
    EXPECT_NEAR(std::abs(complex_at(out, i) - expected), 0.0, 1e-9) << f;
    // Keeps the index of the point nearest to 1 kHz, since sweep frequencies are computed and need
    // not equal 1e3 exactly. Point 20 is expected: 10 Hz * 10^(20/10) = 1 kHz.
    if (std::abs(f - 1e3) < std::abs(frequency.values[corner] - 1e3)) corner = i;
  }
  EXPECT_NEAR(frequency.values[corner], 1e3, 1e-9);
  // 20 log10(1/sqrt(2)) = -3.0103 dB.
  EXPECT_NEAR(20.0 * std::log10(std::abs(complex_at(out, corner))), -3.0103, 1e-4);
  EXPECT_NEAR(std::arg(complex_at(out, corner)) * 180.0 / std::numbers::pi, -45.0, 1e-6);
}

// With R = 1 kOhm and C = 1 uF the time constant is 1 ms. The source rises within 1 ps, so the
// output follows 1 - exp(-t / 1 ms) closely, and the run ends after three time constants.
TEST_F(NgspiceRawfileTest, RcStepReachesOneMinusOneOverEAfterOneTimeConstant) {
  const std::vector<Plot> plots = read_ok(run_ngspice(dir_,
                                                      "rc step\n"
                                                      "v1 in 0 pulse(0 1 0 1p 1p 1 2)\n"
                                                      "r1 in out 1k\n"
                                                      "c1 out 0 1u\n"
                                                      ".tran 1u 3m 0 1u\n"
                                                      ".end\n",
                                                      "tran.raw", false));
  ASSERT_EQ(plots.size(), 1u);
  const Plot& tran = plots.front();
  EXPECT_EQ(tran.name, "Transient Analysis");
  EXPECT_FALSE(tran.is_complex);
  EXPECT_FALSE(tran.truncated);
  EXPECT_EQ(tran.scale, "time");
  expect_consistent(tran);
  const std::vector<double>& time = vector_of(tran, "time").values;
  const std::vector<double>& out = vector_of(tran, "v(out)").values;
  // Steps of at most 1 us over 3 ms make at least 3000 intervals, hence at least 3001 points.
  ASSERT_GT(time.size(), 3000u);
  // Strictly rising times also keep the divisor of the interpolation below from being zero.
  for (std::size_t i = 1; i < time.size(); ++i) ASSERT_GT(time[i], time[i - 1]);
  EXPECT_NEAR(time.back(), 3e-3, 1e-12);
  // Linear interpolation at t = RC = 1 ms on steps of at most 1 us.
  std::size_t i = 1;
  while (time[i] < 1e-3) ++i;
  // Point i is the first at or after 1 ms, and i starts at 1, so point i - 1 exists and the two
  // enclose the wanted time.
  const double at_rc = out[i - 1] + (out[i] - out[i - 1]) * (1e-3 - time[i - 1]) / (time[i] - time[i - 1]);
  // 1 - 1/e is about 0.63212; three time constants give 1 - exp(-3), about 0.95021.
  EXPECT_NEAR(at_rc, 1.0 - 1.0 / std::numbers::e, 1e-4);
  EXPECT_NEAR(out.back(), 1.0 - std::exp(-3.0), 1e-4);
  // Exact equality holds here because the source sits on its 1 V plateau at the end of the run and
  // no solver tolerance enters.
  EXPECT_EQ(vector_of(tran, "v(in)").values.back(), 1.0);
}

// The divider passes 3k / (1k + 3k) = 0.75 of the source, and the loop current is V / 4 kOhm.
// SPICE counts a source's current as flowing into its positive terminal, so a delivering source
// shows a negative value.
TEST_F(NgspiceRawfileTest, DividerSweepAndOperatingPointAreExact) {
  const std::vector<Plot> plots = read_ok(run_ngspice(dir_,
                                                      "divider\n"
                                                      "v1 in 0 dc 5\n"
                                                      "r1 in out 1k\n"
                                                      "r2 out 0 3k\n"
                                                      ".dc v1 0 10 0.5\n"
                                                      ".op\n"
                                                      ".end\n",
                                                      "dc.raw", false));
  ASSERT_EQ(plots.size(), 2u);
  const Plot& dc = plots[0];
  EXPECT_EQ(dc.name, "DC transfer characteristic");
  expect_consistent(dc);
  const std::vector<double>& sweep = dc.vectors.front().values;
  const std::vector<double>& out = vector_of(dc, "v(out)").values;
  // 0 to 10 V in steps of 0.5 V with both ends is 20 + 1 = 21 points.
  ASSERT_EQ(sweep.size(), 21u);
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    EXPECT_NEAR(sweep[i], 0.5 * static_cast<double>(i), 1e-12);
    // The 1 in the tolerance keeps it above zero at the first point, where the sweep is 0 V and a
    // purely relative bound would demand equality.
    EXPECT_NEAR(out[i], 0.75 * sweep[i], 1e-12 * (1.0 + sweep[i]));
    EXPECT_NEAR(vector_of(dc, "i(v1)").values[i], -sweep[i] / 4e3, 1e-15 * (1.0 + sweep[i]));
  }
  const Plot& op = plots[1];
  EXPECT_EQ(op.name, "Operating Point");
  EXPECT_FALSE(op.truncated);
  expect_consistent(op);
  // An operating point is a plot with a single row.
  ASSERT_EQ(vector_of(op, "v(out)").values.size(), 1u);
  // At the source's 5 V: 5 * 0.75 = 3.75 V at the output and -5 / 4000 = -1.25 mA through v1.
  EXPECT_NEAR(vector_of(op, "v(out)").values[0], 3.75, 1e-12);
  EXPECT_NEAR(vector_of(op, "v(in)").values[0], 5.0, 1e-12);
  EXPECT_NEAR(vector_of(op, "i(v1)").values[0], -1.25e-3, 1e-15);
}

// One circuit run through a complex, a single-point and a transient analysis, so that one file
// holds plots of different shapes. The inductor adds a branch current, i(l1), to the node
// voltages. Several tests rely on the file order: AC first, transient last.
const char* kThreePlots =
    "three analyses\n"
    "v1 in 0 dc 1 ac 1 pulse(0 1 0 1n 1n 1 2)\n"
    "r1 in out 1k\n"
    "c1 out 0 1u\n"
    "l1 out mid 1m\n"
    "r2 mid 0 10k\n"
    ".ac dec 10 10 1meg\n"
    ".op\n"
    ".tran 10u 5m\n"
    ".end\n";

// Binary and ASCII agree value for value: the ASCII form prints 16
// significant digits (%.15e), so a printed value is within half a unit of
// its 16th digit, 5e-16 of its magnitude; 1e-15 leaves room for the
// rounding of the reading.
void expect_same_plots(const std::vector<Plot>& binary, const std::vector<Plot>& ascii, double relative) {
  // The size checks here and below are fatal because the loops index both sides with one counter.
  ASSERT_EQ(binary.size(), ascii.size());
  for (std::size_t p = 0; p < binary.size(); ++p) {
    SCOPED_TRACE(binary[p].name);
    EXPECT_EQ(binary[p].name, ascii[p].name);
    EXPECT_EQ(binary[p].title, ascii[p].title);
    EXPECT_EQ(binary[p].scale, ascii[p].scale);
    EXPECT_EQ(binary[p].is_complex, ascii[p].is_complex);
    EXPECT_EQ(binary[p].truncated, ascii[p].truncated);
    ASSERT_EQ(binary[p].vectors.size(), ascii[p].vectors.size());
    for (std::size_t v = 0; v < binary[p].vectors.size(); ++v) {
      const Vector& b = binary[p].vectors[v];
      const Vector& a = ascii[p].vectors[v];
      SCOPED_TRACE(b.name);
      EXPECT_EQ(b.name, a.name);
      EXPECT_EQ(b.type, a.type);
      EXPECT_EQ(b.is_complex, a.is_complex);
      ASSERT_EQ(b.values.size(), a.values.size());
      for (std::size_t i = 0; i < b.values.size(); ++i) {
        // A relative bound of 0.0 asks for equal values; so does a value of zero under a larger
        // bound. A NaN on either side fails, as the comparison is then false, so this helper suits
        // finite data.
        ASSERT_LE(std::abs(b.values[i] - a.values[i]), relative * std::abs(b.values[i])) << i;
      }
    }
  }
}

TEST_F(NgspiceRawfileTest, SeveralPlotsInFileOrderAndBinaryMatchesAscii) {
  const std::vector<Plot> binary = read_ok(run_ngspice(dir_, kThreePlots, "three.raw", false));
  const std::string ascii_path = run_ngspice(dir_, kThreePlots, "three_ascii.raw", true);
  // Proves that the environment variable took effect. Without this check two binary files could be
  // compared with each other and the test would still pass.
  ASSERT_NE(read_bytes(ascii_path).find("\nValues:\n"), std::string::npos);
  const std::vector<Plot> ascii = read_ok(ascii_path);
  ASSERT_EQ(binary.size(), 3u);
  EXPECT_EQ(binary[0].name, "AC Analysis");
  EXPECT_EQ(binary[1].name, "Operating Point");
  EXPECT_EQ(binary[2].name, "Transient Analysis");
  for (const Plot& plot : binary) {
    expect_consistent(plot);
    EXPECT_FALSE(plot.truncated);
  }
  // Branch currents are looked up under the i(...) form of their names, for an inductor as well as
  // for a source.
  EXPECT_NE(binary[2].find("i(l1)"), nullptr);
  EXPECT_NE(binary[0].find("i(v1)"), nullptr);
  expect_same_plots(binary, ascii, 1e-15);
  // DC through the inductor: v(out) = 1 V * 10k / 11k.
  EXPECT_NEAR(vector_of(binary[1], "v(out)").values[0], 10.0 / 11.0, 1e-12);
}

TEST_F(NgspiceRawfileTest, WriteInAControlBlockGivesTheSamePlots) {
  // `write` of three plots: the same analyses as kThreePlots, run
  // interactively; its vectors come in another order.
  const std::vector<Plot> batch = read_ok(run_ngspice(dir_, kThreePlots, "batch.raw", false));
  // The target of `write` is spelled with dir_.file because start_ngspice does not change the
  // child's directory: a bare name would land wherever the test was started.
  dir_.write("control.cir",
             "control write\n"
             "v1 in 0 dc 1 ac 1 pulse(0 1 0 1n 1n 1 2)\n"
             "r1 in out 1k\n"
             "c1 out 0 1u\n"
             "l1 out mid 1m\n"
             "r2 mid 0 10k\n"
             ".control\n"
             "ac dec 10 10 1meg\n"
             "op\n"
             "tran 10u 5m\n"
             "write " + dir_.file("control.raw") + " ac1.all op1.all tran1.all\n"
             "quit 0\n"
             ".endc\n"
             ".end\n");
  // run_ngspice writes the text again as unused.raw.cir and runs that copy. Its returned path is
  // ignored, since the file under test is the one written by the control block.
  run_ngspice(dir_, read_bytes(dir_.file("control.cir")), "unused.raw", false);
  const std::vector<Plot> control = read_ok(dir_.file("control.raw"));
  ASSERT_EQ(control.size(), batch.size());
  for (std::size_t p = 0; p < control.size(); ++p) {
    SCOPED_TRACE(control[p].name);
    EXPECT_EQ(control[p].name, batch[p].name);
    EXPECT_EQ(control[p].scale, batch[p].scale);
    EXPECT_FALSE(control[p].truncated);
    expect_consistent(control[p]);
    ASSERT_EQ(control[p].vectors.size(), batch[p].vectors.size());
    for (const Vector& vector : control[p].vectors) {
      // Looking the partner up by name, not by position, allows for the different order. With
      // equal counts, a vector missing from the batch run shows up as the exception thrown by
      // vector_of.
      const Vector& other = vector_of(batch[p], vector.name);
      ASSERT_EQ(vector.values.size(), other.values.size()) << vector.name;
      for (std::size_t i = 0; i < vector.values.size(); ++i) {
        ASSERT_NEAR(vector.values[i], other.values[i], 1e-12 * std::abs(other.values[i])) << vector.name;
      }
    }
  }
}

// The size of the read buffer and the source of the bytes must not affect the result. The default
// read of the file is the reference for both forms.
TEST_F(NgspiceRawfileTest, SmallBuffersAndBytesInMemoryReadTheSame) {
  for (const bool ascii : {false, true}) {
    const std::string path = run_ngspice(dir_, kThreePlots, ascii ? "a.raw" : "b.raw", ascii);
    const std::vector<Plot> whole = read_ok(path);
    // Sizes 1 and 7 are smaller than one 8-byte double, and 100 is no multiple of 8 (12 doubles
    // and 4 bytes), so values and header lines fall across buffer boundaries.
    for (const std::size_t buffer_bytes : {1, 7, 100, 4096}) {
      SCOPED_TRACE("buffer " + std::to_string(buffer_bytes));
      const Result<std::vector<Plot>> small = read_ngspice_rawfile(path, RawfileReadOptions{buffer_bytes});
      ASSERT_TRUE(small.ok()) << small.message;
      expect_same_plots(whole, small.data, 0.0);
    }
    // The second argument is a label that takes the path's place in error messages; no file of
    // that name is opened.
    const Result<std::vector<Plot>> bytes = read_ngspice_rawfile_bytes(read_bytes(path), "memory");
    ASSERT_TRUE(bytes.ok()) << bytes.message;
    expect_same_plots(whole, bytes.data, 0.0);
  }
}

// The header's end in a binary rawfile, where the data start.
std::size_t data_start(const std::string& bytes, std::size_t from = 0) {
  // The leading line feed ties the match to the start of a line, and the marker is 9 bytes long:
  // line feed, seven characters, line feed. Passing an offset as from skips the plots before it;
  // without a match the result is npos.
  const std::size_t marker = bytes.find("\nBinary:\n", from);
  return marker == std::string::npos ? marker : marker + 9;
}

TEST_F(NgspiceRawfileTest, KilledTransientIsReadUpToItsLastCompleteRow) {
  for (const bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "ascii" : "binary");
    const std::string raw = ascii ? "killed_ascii.raw" : "killed.raw";
    // 100 s in steps of at most 1 us is about 1e8 rows, far more than can be written before the
    // kill.
    dir_.write("long.cir",
               "rc long transient\n"
               "v1 in 0 pulse(0 1 0 1n 1n 100 200)\n"
               "r1 in out 1k\n"
               "c1 out 0 1u\n"
               ".tran 1u 100 0 1u\n"
               ".end\n");
    const pid_t pid = start_ngspice(dir_, "long.cir", raw, ascii);
    ASSERT_GT(pid, 0);
    // Wait, bounded, for data beyond the header; the run needs minutes.
    struct stat st {};
    // 3000 tries of 10 ms bound the wait at about 30 s. If the file stays too small, the size
    // check after the kill fails and the test does not hang.
    for (int tries = 0; tries < 3000; ++tries) {
      if (::stat(dir_.file(raw).c_str(), &st) == 0 && st.st_size > 100000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells death by signal from a normal exit. Had the run finished first, the file would be
    // complete and the checks for truncation would be meaningless.
    ASSERT_TRUE(WIFSIGNALED(status)) << "ngspice ended before it was killed";
    const std::string bytes = read_bytes(dir_.file(raw));
    ASSERT_GT(bytes.size(), 100000u);
    // The count in the header is still the placeholder 0, so the reader has to find the number of
    // rows from the data themselves.
    ASSERT_NE(bytes.find("No. Points: 0 "), std::string::npos);
    const std::vector<Plot> plots = read_ok(dir_.file(raw));
    ASSERT_EQ(plots.size(), 1u);
    const Plot& tran = plots.front();
    EXPECT_TRUE(tran.truncated);
    expect_consistent(tran);
    const std::vector<double>& time = vector_of(tran, "time").values;
    const std::vector<double>& out = vector_of(tran, "v(out)").values;
    if (!ascii) {
      // A row is four doubles, 32 bytes: time, two node voltages and the source current. Integer
      // division drops the unfinished row: 100010 data bytes give 3125 rows and 10 bytes left
      // over.
      EXPECT_EQ(time.size(), (bytes.size() - data_start(bytes)) / 32);
    }
    ASSERT_GT(time.size(), 1000u);
    for (std::size_t i = 1; i < time.size(); ++i) ASSERT_GT(time[i], time[i - 1]);
    // Every row read is whole: the last one is on the step response too.
    for (const std::size_t i : {time.size() / 2, time.size() - 1}) {
      // The time constant is 1 ms and the 1 ns rise is negligible beside it. Values taken from a
      // wrong column or a half-written row would miss this curve.
      EXPECT_NEAR(out[i], 1.0 - std::exp(-time[i] / 1e-3), 1e-4) << time[i];
    }
  }
}

// What a killed run leaves, made from a complete file: cut at `size` bytes,
// and "No. Points:" of the last plot set to 0 (ngspice writes the count when
// the analysis ends).
std::string killed_copy(std::string bytes, std::size_t size) {
  // The cut comes before the patch. That way size refers to offsets in the complete file, and
  // rfind finds the last plot that survives the cut: for a cut in the AC data that is the AC
  // plot's own count. size must not exceed the length, or resize would append zero bytes.
  bytes.resize(size);
  const std::size_t last = bytes.rfind("No. Points: ");
  if (last != std::string::npos) {
    const std::size_t end = bytes.find('\n', last);
    // Replaces up to the line feed, which stays. The new text may differ in length from the old,
    // so offsets past this line no longer hold in the result.
    bytes.replace(last, end - last, "No. Points: 0       ");
  }
  return bytes;
}

TEST_F(NgspiceRawfileTest, CutCopiesOfACompleteFileKeepTheirCompleteRows) {
  const std::string path = run_ngspice(dir_, kThreePlots, "three.raw", false);
  const std::string bytes = read_bytes(path);
  const std::vector<Plot> whole = read_ok(path);
  ASSERT_EQ(whole.size(), 3u);
  // The search starts at the transient's own Plotname line; the plots before it have Binary: lines
  // too.
  const std::size_t tran_data = data_start(bytes, bytes.find("Plotname: Transient Analysis"));
  const std::size_t ac_data = data_start(bytes);
  // A real row takes 8 bytes per vector and a complex row 16, the scale included, because the file
  // stores an imaginary part for it as well. Six vectors would make rows of 48 and 96 bytes.
  const std::size_t tran_row = whole[2].vectors.size() * 8;
  const std::size_t ac_row = whole[0].vectors.size() * 16;
  // The search for the list heading cannot stop at the line "No. Variables: <count>", because
  // there the colon is followed by a blank and not by a line feed.
  const std::size_t variables = bytes.find("Variables:\n", bytes.find("Plotname: Transient Analysis"));
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t plots;       // plots read, the last truncated
    std::size_t vectors;     // vectors of the last plot
    std::size_t rows;        // rows of the last plot
  };
  const std::size_t tran_vectors = whole[2].vectors.size();
  // Sizes are offsets into the complete file. Ten rows and 13 bytes keep 10 rows; four AC rows
  // less 5 bytes keep 3. Three bytes before the data leaves "Binar". "Variables:" with its line
  // feed is 11 bytes, and the first entry, a tab-separated time line, is 13, so 15 bytes into the
  // list is 2 bytes into the second entry and one vector survives.
  const Case cases[] = {
      {"tran cut inside a row", tran_data + 10 * tran_row + 13, 3, tran_vectors, 10},
      {"tran cut after a row", tran_data + 10 * tran_row, 3, tran_vectors, 10},
      {"tran cut one byte short of its end", bytes.size() - 1, 3, tran_vectors,
       whole[2].vectors[0].point_count() - 1},
      {"tran cut after Binary:", tran_data, 3, tran_vectors, 0},
      {"tran cut before Binary:", tran_data - 3, 3, tran_vectors, 0},
      {"tran cut after Variables:", variables + 11, 3, 0, 0},
      {"tran cut inside the variable list", variables + 11 + 15, 3, 1, 0},
      {"ac cut inside a row", ac_data + 4 * ac_row - 5, 1, whole[0].vectors.size(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cut_path = dir_.write("cut.raw", killed_copy(bytes, c.size));
    const std::vector<Plot> plots = read_ok(cut_path);
    ASSERT_EQ(plots.size(), c.plots);
    // Writing p + 1 < size() avoids the unsigned wrap of size() - 1 for an empty list. Plots
    // before the cut one must be complete and unchanged.
    for (std::size_t p = 0; p + 1 < plots.size(); ++p) {
      EXPECT_FALSE(plots[p].truncated);
      expect_same_plots({whole[p]}, {plots[p]}, 0.0);
    }
    const Plot& last = plots.back();
    EXPECT_TRUE(last.truncated);
    // A cut before the first list entry leaves no vector to name, and the scale is then an empty
    // string.
    EXPECT_EQ(last.scale, last.vectors.empty() ? "" : last.vectors.front().name);
    ASSERT_EQ(last.vectors.size(), c.vectors);
    for (std::size_t v = 0; v < last.vectors.size(); ++v) {
      // The cut plot is the last one read, so c.plots - 1 is its index in the complete file: 2 for
      // the transient, 0 for the AC plot.
      const Vector& full = whole[c.plots - 1].vectors[v];
      EXPECT_EQ(last.vectors[v].name, full.name);
      ASSERT_EQ(last.vectors[v].point_count(), c.rows);
      const std::size_t count = last.vectors[v].values.size();
      // This form of std::equal takes its length from the shortened vector, so the complete one
      // may be longer. With no rows it compares nothing, and the point count above carries the
      // check.
      EXPECT_TRUE(std::equal(last.vectors[v].values.begin(), last.vectors[v].values.end(), full.values.begin()))
          << full.name << " " << count;
    }
  }
}

TEST_F(NgspiceRawfileTest, CrLfAndBlankSeparatedCopiesReadAlike) {
  const std::string ascii = read_bytes(run_ngspice(dir_, kThreePlots, "ascii.raw", true));
  const std::string binary = read_bytes(run_ngspice(dir_, kThreePlots, "binary.raw", false));
  const std::vector<Plot> expected_ascii = read_ok(dir_.file("ascii.raw"));
  const std::vector<Plot> expected_binary = read_ok(dir_.file("binary.raw"));
  // The CR LF copy is made from the ASCII file alone. In binary data a byte equal to a line feed
  // can be part of a double, and inserting a byte there would shift the rest.
  std::string crlf;
  for (const char c : ascii) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The variable lines with blanks in place of tabs, in both forms.
  auto blanks = [](std::string text) {
    std::size_t at = 0;
    while ((at = text.find("Variables:\n", at)) != std::string::npos) {
      // A marker that is not found gives npos, the largest value, so min picks the nearer marker
      // that exists. One of the two has to follow the variable list.
      const std::size_t end = std::min(text.find("\nBinary:", at), text.find("\nValues:", at));
      for (std::size_t i = at; i < end; ++i) {
        // Tabs are replaced inside the variable list and nowhere else; a byte equal to a tab in
        // binary data belongs to a number.
        if (text[i] == '\t') text[i] = ' ';
      }
      // Resuming at the end of this list makes the next search find the following plot's list and
      // not the same one again.
      at = end;
    }
    return text;
  };
  expect_same_plots(expected_ascii, read_ok(dir_.write("crlf.raw", crlf)), 0.0);
  expect_same_plots(expected_ascii, read_ok(dir_.write("blanks_ascii.raw", blanks(ascii))), 0.0);
  expect_same_plots(expected_binary, read_ok(dir_.write("blanks_binary.raw", blanks(binary))), 0.0);
}

// A header in the layout ngspice writes, for the hand-made cases below.
std::string header(const std::string& flags, const std::string& points, const std::string& variables,
                   const std::string& extra = "") {
  return "Title: made\nDate: Mon Jan  1 00:00:00  2024\nPlotname: Transient Analysis\nFlags: " + flags +
         "\nNo. Variables: 2\nNo. Points: " + points + "\n" + extra + "Variables:\n" + variables;
}

// Two entries, as the count in header announces, with tabs where ngspice puts them.
const std::string kTwoVariables = "\t0\ttime\ttime\n\t1\tv(out)\tvoltage\n";

// Appends the in-memory bytes of the values, so the data are in the byte order of the machine that
// runs the test.
std::string doubles(std::initializer_list<double> values) {
  std::string bytes;
  for (const double value : values) bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  return bytes;
}

// The block read's plots as vector plots, after checking that each vector's
// values lie inside the plot's block, one after the other, each on a cache
// line of its own, and that the plot itself carries no values.
std::vector<Plot> unblocked(const Result<std::vector<RawfileBlockPlot>>& result) {
  EXPECT_TRUE(result.ok()) << result.message;
  std::vector<Plot> plots;
  for (const RawfileBlockPlot& block_plot : result.data) {
    SCOPED_TRACE(block_plot.plot.name);
    Plot plot = block_plot.plot;
    EXPECT_NE(block_plot.block, nullptr);
    EXPECT_EQ(block_plot.values.size(), plot.vectors.size());
    // Returning an empty list keeps the code below from following a null block or indexing past
    // the spans. The caller's comparison then fails on the number of plots.
    if (block_plot.block == nullptr || block_plot.values.size() != plot.vectors.size()) return {};
    // next marks the end of the last non-empty vector. Requiring the following one to start at or
    // after it proves both order and absence of overlap, while gaps for alignment stay allowed.
    const double* next = block_plot.block->data();
    const double* const end = next + block_plot.block->size();
    for (std::size_t v = 0; v < plot.vectors.size(); ++v) {
      const std::span<const double> values = block_plot.values[v];
      EXPECT_TRUE(plot.vectors[v].values.empty());
      // An empty span may have a null data pointer, which says nothing about its place in the
      // block, so its position is not checked.
      if (!values.empty()) {
        EXPECT_GE(values.data(), next);
        EXPECT_LE(values.data() + values.size(), end);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % 64, 0u);
        next = values.data() + values.size();
      }
      // Copies the values into the plot, so the result no longer depends on the block and can go
      // to expect_same_plots.
      plot.vectors[v].values.assign(values.begin(), values.end());
    }
    plots.push_back(std::move(plot));
  }
  return plots;
}

// The plots of a block read in the rows layout as vector plots, after
// checking that a binary plot's block holds its rows as the file does (each
// vector's first value at its variable's place in the first row, a row apart
// from point to point) and ASCII plots hold columns.
std::vector<Plot> unrowed(const Result<std::vector<RawfileBlockPlot>>& result, const std::string& bytes) {
  EXPECT_TRUE(result.ok()) << result.message;
  std::vector<Plot> plots;
  // Decided once for the whole file, which therefore must not mix the two forms. A file that ends
  // before its Binary: line counts as not binary and must report a stride of 0.
  const bool binary = bytes.find("Binary:\n") != std::string::npos;
  for (const RawfileBlockPlot& block_plot : result.data) {
    SCOPED_TRACE(block_plot.plot.name);
    Plot plot = block_plot.plot;
    EXPECT_NE(block_plot.block, nullptr);
    EXPECT_EQ(block_plot.values.size(), plot.vectors.size());
    if (block_plot.block == nullptr || block_plot.values.size() != plot.vectors.size()) return {};
    // Within a row of a complex plot the real scale also fills two doubles, so a row of two
    // vectors is 4 doubles long.
    const std::size_t variable_doubles = plot.is_complex ? 2 : 1;
    const std::size_t row_doubles = plot.vectors.size() * variable_doubles;
    // A binary plot without points has no rows to measure, and its stride is left unchecked.
    if (binary && block_plot.points > 0) {
      EXPECT_EQ(block_plot.point_stride_doubles, row_doubles);
    } else if (!binary) {
      EXPECT_EQ(block_plot.point_stride_doubles, 0u);
    }
    const double* const begin = block_plot.block->data();
    const double* const end = begin + block_plot.block->size();
    for (std::size_t v = 0; v < plot.vectors.size(); ++v) {
      const std::span<const double> values = block_plot.values[v];
      const std::size_t width = plot.vectors[v].is_complex ? 2 : 1;
      // A stride of 0 means packed columns, where neighbouring points are the vector's own width
      // apart: 1 double if real, 2 if complex.
      const std::size_t stride = block_plot.point_stride_doubles != 0 ? block_plot.point_stride_doubles : width;
      EXPECT_TRUE(plot.vectors[v].values.empty());
      // The span ends with the vector's last value, not with the end of the last row. Three points
      // in rows of 4 doubles give 2 * 4 + 1 = 9 for the real scale and 2 * 4 + 2 = 10 for a
      // complex vector. The test for zero points avoids the unsigned wrap of points - 1.
      EXPECT_EQ(values.size(), block_plot.points == 0 ? 0 : (block_plot.points - 1) * stride + width);
      if (values.empty()) continue;
      EXPECT_GE(values.data(), begin);
      EXPECT_LE(values.data() + values.size(), end);
      if (block_plot.point_stride_doubles != 0) {
        // In a complex plot the second vector starts at double 2 of the first row, after the scale
        // and its unused imaginary part.
        EXPECT_EQ(values.data(), begin + v * variable_doubles);
      }
      for (std::size_t point = 0; point < block_plot.points; ++point) {
        // Gathers the scattered points into a packed vector. The scale has width 1, so its stored
        // imaginary part is left behind, as in the vector read.
        for (std::size_t d = 0; d < width; ++d) plot.vectors[v].values.push_back(values[point * stride + d]);
      }
    }
    plots.push_back(std::move(plot));
  }
  return plots;
}

TEST_F(NgspiceRawfileTest, BlockReadsGiveTheSamePlotsAsVectorReads) {
  const std::string binary = run_ngspice(dir_, kThreePlots, "three.raw", false);
  const std::string bytes = read_bytes(binary);
  // The marker is searched without a leading line feed here, hence 8 bytes where data_start adds
  // 9.
  const std::size_t tran_data = bytes.find("Binary:\n", bytes.find("Plotname: Transient Analysis")) + 8;
  const std::size_t tran_variables = bytes.find("Variables:\n", bytes.find("Plotname: Transient Analysis"));
  // A complex plot large enough for a block of huge pages, its last row cut.
  std::string large = header("complex", "200000", kTwoVariables) + "Binary:\n";
  // A row is four doubles: the scale, a tiny imaginary part that the reader must drop, then the
  // real and imaginary parts of v(out). 200000 rows of 32 bytes come to 6.4 MB.
  for (int i = 0; i < 200'000; ++i) {
    large += doubles({1e3 * i, 1.37e-129, std::sin(1e-3 * i), std::cos(1e-3 * i)});
  }
  // Five bytes less leaves 199999 whole rows although the header announces 200000.
  large.resize(large.size() - 5);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"three plots, binary", binary},
      {"three plots, ascii", run_ngspice(dir_, kThreePlots, "three_ascii.raw", true)},
      {"killed inside a tran row", dir_.write("killed.raw", killed_copy(bytes, tran_data + 1000 * 8 + 3))},
      {"killed after Binary:", dir_.write("no_rows.raw", killed_copy(bytes, tran_data))},
      {"killed inside the variable list", dir_.write("no_data.raw", killed_copy(bytes, tran_variables + 26))},
      {"died before its first point", dir_.write("empty.raw", header("real", "0", ""))},
      {"large complex plot, cut", dir_.write("large.raw", large)},
  };
  // The vector read of the same file is the reference, and its truncated flag is compared as well,
  // so the damaged cases also check that the block reads notice the cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Plot> vectors = read_ok(c.path);
    for (const bool populate : {false, true}) {
      // A 7-byte buffer cannot hold one double, whereas the default size is what ordinary callers
      // get.
      for (const std::size_t buffer_bytes : {std::size_t{7}, RawfileReadOptions{}.buffer_bytes}) {
        SCOPED_TRACE("populate " + std::to_string(populate) + ", buffer " + std::to_string(buffer_bytes));
        // No layout is named in these options, so this also pins the default: unblocked accepts
        // separate columns and not rows.
        expect_same_plots(vectors, unblocked(read_ngspice_rawfile_blocks(c.path, {buffer_bytes, populate})), 0.0);
        SCOPED_TRACE("rows layout");
        expect_same_plots(vectors,
                          unrowed(read_ngspice_rawfile_blocks(c.path, {buffer_bytes, populate, RawfileLayout::ROWS}),
                                  read_bytes(c.path)),
                          0.0);
      }
    }
  }
}

TEST(NgspiceRawfileCases, OddButValidFilesAreRead) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    // One inner list per entry of names, in the same order; a complex vector lists its real and
    // imaginary parts in turn.
    std::vector<std::vector<double>> values;
    bool truncated;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // truncated is true where the file stops before its header or data are complete. In the case
  // without a final line feed, the last text "4" might be the start of a longer number, so the
  // second point is dropped and one of two remains. The last case replaces the 16 characters of
  // "No. Variables: 2" to announce none, which gives a complete plot without vectors.
  const Case cases[] = {
      {"blanks, branch names and key=value fields",
       header("real unpadded", "1", "  0 time time grid=2\n 1  v1#branch  current  min=0 max=1 dims=1\n",
              "Dimensions: 1\nCommand: version 39\nOption: reltol=1e-3\n") +
           "Binary:\n" + doubles({1.5, -2.5}),
       {"time", "v1#branch"}, {{1.5}, {-2.5}}, false},
      {"tab-separated names with blanks, as ngspice writes a VDMOS body diode",
       header("real", "1", "\t0\tv(d)\tvoltage\n\t1\tv(m1#body diode)\tvoltage\tdims=1\n") + "Binary:\n" +
           doubles({1.0, 1e-12}),
       {"v(d)", "v(m1#body diode)"}, {{1.0}, {1e-12}}, false},
      {"blank-separated names with blanks: the type is the last field before the options",
       header("real", "1", "0 v(d) voltage\n1  v(m1#body  diode)  voltage  min=0\n") + "Binary:\n" +
           doubles({1.0, 1e-12}),
       {"v(d)", "v(m1#body  diode)"}, {{1.0}, {1e-12}}, false},
      {"run died before its first point", "Title: x\nPlotname: AC Analysis\nFlags: complex\nNo. Variables: 3\n"
                                          "No. Points: 0       \nVariables:\n",
       {}, {}, true},
      {"run died before its data", header("real", "0       ", kTwoVariables), {"time", "v(out)"}, {{}, {}}, true},
      {"cut inside the Binary: line", header("real", "0", kTwoVariables) + "Bin", {"time", "v(out)"}, {{}, {}},
       true},
      {"ascii without count to the end", header("real", "0", kTwoVariables) + "Values:\n0\t\t1e-3\n\t2\n1\t2e-3\n",
       {"time", "v(out)"}, {{1e-3}, {2.0}}, true},
      {"ascii last line without line feed is cut",
       header("real", "2", kTwoVariables) + "Values:\n0\t1\n\t2\n1\t3\n\t4", {"time", "v(out)"}, {{1.0}, {2.0}}, true},
      {"ascii values not finite", header("real", "1", kTwoVariables) + "Values:\n0 inf\n -nan\n",
       {"time", "v(out)"}, {{inf}, {-std::numeric_limits<double>::quiet_NaN()}}, false},
      {"ascii complex, the scale real",
       header("complex", "1", "\t0\tfrequency\tfrequency\tgrid=3\n\t1\tv(out)\tvoltage\n") +
           "Values:\n0\t\t1.0e+01,1.37e-129\n\t0.5,-0.5\n",
       {"frequency", "v(out)"}, {{10.0}, {0.5, -0.5}}, false},
      {"binary complex, the scale real",
       header("complex", "1", "\t0\tfrequency\tfrequency\n\t1\tv(out)\tvoltage\n") + "Binary:\n" +
           doubles({10.0, 1.37e-129, 0.5, -0.5}),
       {"frequency", "v(out)"}, {{10.0}, {0.5, -0.5}}, false},
      {"no variables", header("real", "3", "").replace(header("real", "3", "").find("No. Variables: 2"), 16,
                                                       "No. Variables: 0") + "Binary:\n",
       {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::vector<Plot>> result = read_ngspice_rawfile_bytes(c.bytes, "case.raw");
    ASSERT_TRUE(result.ok()) << result.message;
    ASSERT_EQ(result.data.size(), 1u);
    const Plot& plot = result.data.front();
    EXPECT_EQ(plot.truncated, c.truncated);
    ASSERT_EQ(plot.vectors.size(), c.names.size());
    for (std::size_t v = 0; v < c.names.size(); ++v) {
      EXPECT_EQ(plot.vectors[v].name, c.names[v]);
      ASSERT_EQ(plot.vectors[v].values.size(), c.values[v].size());
      for (std::size_t i = 0; i < c.values[v].size(); ++i) {
        const double got = plot.vectors[v].values[i];
        const double want = c.values[v][i];
        // NaN is unequal to itself, so two NaNs count as a match when their signs agree; this lets
        // the "-nan" case check that the sign is kept.
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want) && std::signbit(got) == std::signbit(want)))
            << got << " vs " << want;
      }
    }
  }
}

TEST(NgspiceRawfileCases, MalformedFilesNameWhatWasExpectedAndWhere) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "<what was expected>" comes ": case.raw: <where>"
  };
  // One whole plot of two doubles. Its length is the offset just past the announced data, where
  // the cases that append something expect the error.
  const std::string good = header("real", "1", kTwoVariables) + "Binary:\n" + doubles({1.0, 2.0});
  // Positions are line numbers until binary data have been read, and byte offsets after that. In
  // the broken second header, "Title: y" and its line feed take 9 bytes, so the bad line starts at
  // good.size() + 9. The huge count is 2^64 - 1 and must not be taken as an amount to allocate.
  // The long line has 2^21 characters against a limit of 2^20.
  const Case cases[] = {
      {"empty", "", "expected a rawfile header ('Title:', 'Plotname:', ...), the file holds none: case.raw: end of file"},
      {"text", "hello\n", "expected a header line '<key>: <value>': case.raw: line 1"},
      {"unknown key", "Title: x\nColour: red\n", "expected a header line 'Title:', 'Date:', 'Plotname:', 'Flags:', "
                                                 "'No. Variables:', 'No. Points:', 'Dimensions:', 'Command:', "
                                                 "'Option:' or 'Variables:': case.raw: line 2"},
      {"header cut", "Title: x\nPlotname: y\n", "expected 'Variables:' to end the plot header: case.raw: end of file"},
      {"header cut in a line", "Title: x\nPlot", "expected 'Variables:' to end the plot header: case.raw: end of file"},
      {"no flags", "Title: x\nPlotname: y\nNo. Variables: 1\nNo. Points: 1\nVariables:\n",
       "expected a 'Flags:' line before 'Variables:': case.raw: line 5"},
      {"two flags lines", "Flags: real\nFlags: real\n", "expected one 'Flags:' line per plot: case.raw: line 2"},
      {"odd flags", header("real forward", "1", kTwoVariables),
       "expected 'Flags: real' or 'Flags: complex', optionally with 'padded' or 'unpadded': case.raw: line 4"},
      {"real and complex", header("real complex", "1", kTwoVariables),
       "expected 'Flags: real' or 'Flags: complex', optionally with 'padded' or 'unpadded': case.raw: line 4"},
      {"negative count", header("real", "-1", kTwoVariables), "expected 'No. Points: <count>': case.raw: line 6"},
      {"count too large", header("real", "99999999999999999999999", kTwoVariables),
       "expected 'No. Points: <count>': case.raw: line 6"},
      {"text in the variable list", header("real", "1", "") + "x\n",
       "expected variable 0 as '0 <name> <type>': case.raw: line 8"},
      {"data in the header", "Title: x\nBinary:\n", "expected 'Variables:' and the variable list before the data: "
                                                    "case.raw: line 2"},
      {"variable index", header("real", "1", "\t0\ttime\ttime\n\t2\tv(out)\tvoltage\n"),
       "expected variable 1 as '1 <name> <type>': case.raw: line 9"},
      {"variable without type", header("real", "1", "\t0\ttime\n"),
       "expected variable 0 as '0 <name> <type>': case.raw: line 8"},
      {"name with blanks, no type", header("real", "1", "\t0\tv(m1#body diode)\n"),
       "expected variable 0 as '0 <name> <type>': case.raw: line 8"},
      {"only options after the index", "Plotname: p\nFlags: real\nNo. Variables: 1\nNo. Points: 1\nVariables:\n"
                                       "0 a=1 b=2\n",
       "expected variable 0 as '0 <name> <type>': case.raw: line 6"},
      {"bare field after the type", header("real", "1", "\t0\ttime\ttime\tred\n"),
       "expected only key=value fields after the type of variable 0: case.raw: line 8"},
      {"short variable list", header("real", "1", "\t0\ttime\ttime\nBinary:\n"),
       "expected variable 1 as '1 <name> <type>': case.raw: line 9"},
      {"neither Binary: nor Values:", header("real", "1", kTwoVariables) + "Data:\n",
       "expected 'Binary:' or 'Values:' after the variable list: case.raw: line 10"},
      {"ascii word", header("real", "1", kTwoVariables) + "Values:\n0\t1.0\n\tone\n",
       "expected a number: case.raw: line 12"},
      {"ascii number run into text", header("real", "1", kTwoVariables) + "Values:\n0\t1.0V\n\t1\n",
       "expected a number: case.raw: line 11"},
      {"ascii complex without imaginary part",
       header("complex", "1", kTwoVariables) + "Values:\n0\t1.0,0\n\t2.0\n",
       "expected a complex value '<real>,<imaginary>': case.raw: line 12"},
      {"ascii index", header("real", "2", kTwoVariables) + "Values:\n0\t1\n\t2\n2\t3\n\t4\n",
       "expected point index 1 at the start of the line: case.raw: line 13"},
      {"ascii extra value", header("real", "1", kTwoVariables) + "Values:\n0\t1\n\t2 3\n",
       "expected the line to end after the last value of point 0: case.raw: line 12"},
      {"ascii header line where a point is due", header("real", "2", kTwoVariables) + "Values:\n0\t1\n\t2\nTitle: y\n",
       "expected point index 1 at the start of the line: case.raw: line 13"},
      {"junk after binary data", good + "junk\n",
       "expected the next plot's header after the 1 points announced by 'No. Points:': case.raw: byte offset " +
           std::to_string(good.size())},
      // ngspice 39 with `.options interp` writes more rows than it counts.
      {"more binary rows than announced", good + doubles({3.0, 4.0}),
       "expected the next plot's header after the 1 points announced by 'No. Points:': case.raw: byte offset " +
           std::to_string(good.size())},
      {"second plot's header broken", good + "Title: y\nColour: red\n",
       "expected a header line 'Title:', 'Date:', 'Plotname:', 'Flags:', 'No. Variables:', 'No. Points:', "
       "'Dimensions:', 'Command:', 'Option:' or 'Variables:': case.raw: byte offset " +
           std::to_string(good.size() + 9)},
      {"huge variable count, the file ends in the list",
       "Plotname: p\nFlags: complex\nNo. Variables: 18446744073709551615\nNo. Points: 1\nVariables:\n",
       ""},  // ends in the variable list: read as a truncated plot (no message)
      {"line too long", "Title: " + std::string(std::size_t{1} << 21, 'x'),
       "expected a line of at most 1048576 bytes: case.raw: line 1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::vector<Plot>> bytes = read_ngspice_rawfile_bytes(c.bytes, "case.raw");
    // The rows layout reads binary data past the buffer: the byte offsets
    // after it must stay right, whatever the buffer holds when the data begin.
    const std::string path = dir.write("case.raw", c.bytes);
    // Buffers of 7 and 40 bytes end within the header and refill often, while the default takes
    // these small files in one piece, data included.
    for (const std::size_t buffer_bytes : {std::size_t{7}, std::size_t{40}, RawfileReadOptions{}.buffer_bytes}) {
      SCOPED_TRACE("rows layout, buffer " + std::to_string(buffer_bytes));
      const Result<std::vector<RawfileBlockPlot>> rows =
          read_ngspice_rawfile_blocks(path, {buffer_bytes, false, RawfileLayout::ROWS});
      EXPECT_EQ(rows.status, bytes.status);
      std::string expected = bytes.message;
      // The file read names the real path where the read from memory names its label. The
      // replacement starts 2 characters in, after the colon and blank, and covers the 8 characters
      // of "case.raw". A successful read has no such text and is left as it is.
      if (const std::size_t name = expected.find(": case.raw:"); name != std::string::npos) {
        expected.replace(name + 2, 8, path);
      }
      EXPECT_EQ(rows.message, expected);
    }
    // An empty expected message marks a case that must be read without error.
    if (c.message.empty()) {
      EXPECT_TRUE(bytes.ok()) << bytes.message;
      continue;
    }
    EXPECT_EQ(bytes.status, ResultStatus::PARSE_ERROR);
    EXPECT_EQ(bytes.message, c.message);
    // An error discards plots that were already read: the case with a broken second header has a
    // good first plot, and it is not returned.
    EXPECT_TRUE(bytes.data.empty());
  }
}

// A wrong kind of file has to be reported through the status, with the path in the message, by the
// vector read and the block read alike.
TEST(NgspiceRawfileCases, FilesThatCannotBeReadFailAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.raw");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that simply opened the path would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    ResultStatus status;
    std::string message;
  };
  // The list also creates bad.raw while it is being built. The text in parentheses for the missing
  // file is the system's own message for that error.
  const Case cases[] = {
      {dir.file("missing.raw"), ResultStatus::FILE_NOT_FOUND,
       "rawfile cannot be opened (No such file or directory): " + dir.file("missing.raw")},
      {dir.path(), ResultStatus::INVALID_INPUT, "rawfile is not a regular file: " + dir.path()},
      {fifo, ResultStatus::INVALID_INPUT, "rawfile is not a regular file: " + fifo},
      {dir.write("bad.raw", "hello\n"), ResultStatus::PARSE_ERROR,
       "expected a header line '<key>: <value>': " + dir.file("bad.raw") + ": line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<std::vector<Plot>> result = read_ngspice_rawfile(c.path);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    const Result<std::vector<RawfileBlockPlot>> blocks = read_ngspice_rawfile_blocks(c.path);
    EXPECT_EQ(blocks.status, c.status);
    EXPECT_EQ(blocks.message, c.message);
    EXPECT_TRUE(blocks.data.empty());
  }
}

}  // namespace
}  // namespace cvn
