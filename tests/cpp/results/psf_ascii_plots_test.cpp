// Every PSF ASCII file of a folder as plots: small files written by hand in
// the simulator's layout, damaged ones, what is passed over, and the real
// sample files (skipped when their folder is absent).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "results/psf_ascii_plots.h"
#include "results/psf_ascii_readers.h"
#include "results/psf_value_scanner.h"
#include "psf_fixtures.h"
#include "test_files.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using Vec = std::vector<double>;

// NaN compares unequal even to itself, so expect_values looks for it with isnan.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// An operating point: type words, PROP blocks after rows, a complex value,
// a value without type word, a STRING value that has no number.
const std::string op_psf = R"(HEADER
"PSFversion" "1.00"
"simulator" "spectre"
"analysis type" "dc"
"analysis name" "dcOp"
TYPE
"V" FLOAT DOUBLE PROP(
"units" "V"
"key" "node"
)
"I" FLOAT DOUBLE PROP(
"units" "A"
)
"note" STRING *
VALUE
"V1:p" "I" -1.5e-3 PROP(
"units" "A"
)
"out" "V" 0.5
"vdd!" "V" 1.800000000000000e+00
"state" "note" "converged in 3 iterations"
"gain" (2 -0.5)
"count" 7
END
)";

// The margins of a stability analysis, laid out as the simulator writes them:
// unit types, PROP blocks with text, a STRING summary.
const std::string stb_psf = R"(HEADER
"PSFversion" "1.00"
"simulator" "spectre"
"analysis type" "margin.stb"
"analysis name" "stb1"
"probe" "IPRB0"
TYPE
"dB" FLOAT DOUBLE PROP(
"key" "gain"
"units" "dB"
)
"Deg" FLOAT DOUBLE PROP(
"key" "gain"
"units" "Deg"
)
"Hz" FLOAT DOUBLE PROP(
"key" "gain"
"units" "Hz"
)
"stbstate" STRING *
VALUE
"gainMargin" "dB" 2.400000000000000e+01 PROP(
"gainMarginInfo" ""
)
"gainMarginFreq" "Hz" 9.950000000000000e+06
"phaseMargin" "Deg" 6.530000000000000e+01 PROP(
"phaseMarginInfo" ""
)
"phaseMarginFreq" "Hz" 1.590000000000000e+06
"stb_state" "stbstate" "The circuit is stable."
END
)";

// A loop that never reaches unity gain: the margins are undefined.
const std::string stb_undefined_psf = R"(HEADER
"analysis type" "margin.stb"
TYPE
"dB" FLOAT DOUBLE PROP(
"units" "dB"
)
VALUE
"gainMargin" "dB" NaN PROP(
"gainMarginInfo" "No gain margin."
)
"phaseMargin" "Deg" nan
"phaseMarginFreq" "Hz" -Inf
END
)";

// A file without SWEEP whose TRACE section names the values: they stay scalars.
const std::string traced_op_psf = R"(HEADER
"analysis type" "dc"
TRACE
"out" "V"
"mid" "V"
VALUE
"out" "V" 1
"mid" "V" 0.5
END
)";

// One vector a plot must hold. A complex vector lists real and imaginary parts in turn, so three
// points take six numbers.
struct Expected {
  const char* name;
  const char* type;
  bool is_complex;
  Vec values;
};

// One file and the single plot it must give. content is only a pointer, so the string behind it
// has to outlive the table.
struct FileCase {
  const char* file;
  const std::string* content;
  const char* title;
  // Name of the swept variable, empty for a file without a sweep.
  const char* scale;
  std::vector<Expected> vectors;
};

// The size check comes first because the loop indexes both lists. A failed ASSERT leaves only this
// helper, so the caller still goes on to its next vector.
void expect_values(const Vec& actual, const Vec& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "at " << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << "at " << i;
    }
  }
}

// Vectors are compared by position, so their order counts as well as their names. The size check
// guards the indexing into plot.vectors.
void expect_plot(const Plot& plot, const FileCase& c) {
  EXPECT_EQ(plot.name, c.file);
  EXPECT_EQ(plot.title, c.title);
  EXPECT_EQ(plot.scale, c.scale);
  EXPECT_FALSE(plot.truncated);
  ASSERT_EQ(plot.vectors.size(), c.vectors.size());
  bool any_complex = false;
  for (std::size_t i = 0; i < c.vectors.size(); ++i) {
    SCOPED_TRACE(c.vectors[i].name);
    const Vector& vector = plot.vectors[i];
    EXPECT_EQ(vector.name, c.vectors[i].name);
    EXPECT_EQ(vector.type, c.vectors[i].type);
    EXPECT_EQ(vector.is_complex, c.vectors[i].is_complex);
    expect_values(vector.values, c.vectors[i].values);
    any_complex = any_complex || vector.is_complex;
  }
  // One complex vector makes the whole plot complex: dcOp.dc has real voltages but also the
  // complex gain, so its plot counts as complex.
  EXPECT_EQ(plot.is_complex, any_complex);
}

// The title is the header's analysis name, or its analysis type where no name is given: op_psf
// gives dcOp, traced_op_psf gives dc. A STRING row gives no vector, so the six rows of op_psf make
// five. A value without a type word gets an empty type, as gain and count do.
TEST(PsfAsciiPlots, EachKindOfFile) {
  // A named copy, because FileCase stores an address and the text must live until the loop has
  // written it out.
  const std::string ac_crlf = test::crlf(test::ac_psf);
  const FileCase cases[] = {
      {"ac.ac", &test::ac_psf, "ac", "freq",
       {{"freq", "sweep", false, {100, 1000, 1e4}},
        {"out", "V", true, {0.990099, -0.0990099, 0.5, -0.5, 0.00990099, -0.0990099}},
        {"in", "V", true, {1, 0, 1, 0, 1, 0}}}},
      {"crlf.ac", &ac_crlf, "ac", "freq",
       {{"freq", "sweep", false, {100, 1000, 1e4}},
        {"out", "V", true, {0.990099, -0.0990099, 0.5, -0.5, 0.00990099, -0.0990099}},
        {"in", "V", true, {1, 0, 1, 0, 1, 0}}}},
      {"tran.tran", &test::tran_psf, "tran", "time",
       {{"time", "sweep", false, {0, 1e-9, 2e-9}},
        {"V1:p", "I", false, {-1.5e-3, -1.0e-3, -5e-4}},
        {"out", "V", false, {0, 0.5, 0.75}}}},
      {"dc.dc", &test::dc_sweep_psf, "dc", "vin",
       {{"vin", "sweep", false, {0, 0.5, 1}},
        {"out", "V", false, {0, 0.25, 0.5}},
        {"mid", "V", false, {0, 0.125, 0.25}}}},
      {"group.ac", &test::ac_group_psf, "ac", "freq",
       {{"freq", "sweep", false, {10, 20}},
        {"a", "V", true, {1, 2, 7, 8}},
        {"b", "V", true, {3, 4, 9, 10}},
        {"c", "V", true, {5, 6, 11, 12}}}},
      {"dcOp.dc", &op_psf, "dcOp", "",
       {{"V1:p", "I", false, {-1.5e-3}},
        {"out", "V", false, {0.5}},
        {"vdd!", "V", false, {1.8}},
        {"gain", "", true, {2, -0.5}},
        {"count", "", false, {7}}}},
      {"traced.dc", &traced_op_psf, "dc", "", {{"out", "V", false, {1}}, {"mid", "V", false, {0.5}}}},
      {"stb.stb", &stb_psf, "stb1", "",
       {{"gainMargin", "dB", false, {24}},
        {"gainMarginFreq", "Hz", false, {9.95e6}},
        {"phaseMargin", "Deg", false, {65.3}},
        {"phaseMarginFreq", "Hz", false, {1.59e6}}}},
      {"undefined.stb", &stb_undefined_psf, "margin.stb", "",
       {{"gainMargin", "dB", false, {nan_value}},
        {"phaseMargin", "Deg", false, {nan_value}},
        {"phaseMarginFreq", "Hz", false, {-std::numeric_limits<double>::infinity()}}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    // A new folder for each case keeps earlier files out, so exactly one plot can be expected.
    test::ScratchDir dir;
    dir.write(c.file, *c.content);
    const auto r = read_psf_ascii_plots(dir.str());
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.data.size(), 1u);
    expect_plot(r.data.front(), c);
  }
}

TEST(PsfAsciiPlots, AcFixtureIsTheOnePoleLowPass) {
  // The fixture's low-pass has its pole at 1 kHz: -3.01 dB and -45 degrees there.
  test::ScratchDir dir;
  dir.write("ac.ac", test::ac_psf);
  const auto r = read_psf_ascii_plots(dir.str());
  ASSERT_TRUE(r.ok()) << r.message;
  const Vector* out = r.data.at(0).find("out");
  ASSERT_NE(out, nullptr);
  // Each point takes two numbers, so the second point, 1 kHz, starts at index 2. It holds 0.5 -
  // 0.5j, with magnitude 0.7071, or -3.0103 dB, and phase -45 degrees.
  const std::complex<double> at_pole(out->values[2], out->values[3]);
  EXPECT_NEAR(20.0 * std::log10(std::abs(at_pole)), -3.0103, 1e-4);
  EXPECT_NEAR(std::arg(at_pole) * 180.0 / M_PI, -45.0, 1e-9);
}

// Plots must come in the order of their file names, not in the order written here. What is not a
// text PSF file is passed over without an error, unlike a damaged PSF file, which fails the whole
// read.
TEST(PsfAsciiPlots, FolderOrderAndWhatIsPassedOver) {
  test::ScratchDir dir;
  dir.write("tran.tran", test::tran_psf);
  dir.write("ac.ac", test::ac_psf);
  dir.write("stb.stb", stb_psf);
  dir.write("logFile", "spectre completes with 0 errors\n");
  dir.write("empty.dc", "");
  dir.write("blank.dc", "\n  \n");
  // The length is given because the text holds a zero byte, where a plain C string would end. The
  // file starts with HEADER and must be passed over all the same.
  dir.write("binary.ac", std::string("HEADER\n\0\x01\x02", 10));
  dir.write("ac.ac.cache", std::string("\x80\x05\x95\0\0", 5));
  // The PSF file put in this subfolder must not appear: the reader stays in the folder it was
  // given.
  fs::create_directories(dir.file("sub.raw"));
  dir.write("sub.raw/dc.dc", test::dc_sweep_psf);
  // The target of this link does not exist, and such an entry must not stop the read.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling.dc"));
  const auto r = read_psf_ascii_plots(dir.str());
  ASSERT_TRUE(r.ok()) << r.message;
  std::vector<std::string> names;
  for (const Plot& plot : r.data) names.push_back(plot.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ac.ac", "stb.stb", "tran.tran"}));
}

// An empty folder is a success with no plots, while a path that does not exist and a path that is
// a file both give DIRECTORY_NOT_FOUND. An empty path is refused as INVALID_INPUT.
TEST(PsfAsciiPlots, FolderErrors) {
  test::ScratchDir dir;
  const auto empty = read_psf_ascii_plots(dir.str());
  ASSERT_TRUE(empty.ok()) << empty.message;
  EXPECT_TRUE(empty.data.empty());

  const auto missing = read_psf_ascii_plots(dir.file("missing"));
  EXPECT_EQ(missing.status, ResultStatus::DIRECTORY_NOT_FOUND);
  EXPECT_NE(missing.message.find(dir.file("missing")), std::string::npos) << missing.message;

  const std::string file = dir.write("ac.ac", test::ac_psf);
  EXPECT_EQ(read_psf_ascii_plots(file).status, ResultStatus::DIRECTORY_NOT_FOUND);
  EXPECT_EQ(read_psf_ascii_plots("").status, ResultStatus::INVALID_INPUT);
}

// Replaces the first occurrence of from in text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return a string. When from is absent the test is marked failed and text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case makes one change to a good fixture. Since with replaces the first match, its search
// text has to be unique or carry context: the one for mixed values includes END to reach the last
// row of in, where the earlier rows have already made that trace complex.
TEST(PsfAsciiPlots, DamagedFilesNameFileAndLine) {
  struct Damaged {
    const char* what;
    std::string content;
    int line;  // the line the message names
    const char* reason;
  };
  // Line numbers count from 1, HEADER being line 1; a file cut off before END
  // names its last line, a length mismatch the line END.
  const Damaged cases[] = {
      {"complex value cut short", with(test::ac_psf, "\"out\" (0.5 -0.5)", "\"out\" (0.5 "), 23, "does not read"},
      {"junk after a number", with(test::tran_psf, "\"out\" 0.5", "\"out\" 0.5x"), 26, "does not read"},
      {"name without closing quote", with(test::tran_psf, "\"out\" 0.5", "\"out 0.5"), 26, "does not read"},
      {"no END: the run was cut off", with(test::tran_psf, "\"out\" 0.75\nEND\n", "\"out\" 0.75\n"), 29, "before END"},
      {"a trace short of the sweep", with(test::tran_psf, "\"out\" 0.75\n", ""), 29, "has 2 points"},
      {"a trace TRACE does not declare", with(test::tran_psf, "\"out\" 0.5", "\"stray\" 0.5"), 26, "does not declare"},
      {"an unnamed row outside a group", with(test::tran_psf, "\"out\" 0.5", "0.5"), 26, "outside a trace group"},
      {"more unnamed rows than members", with(test::ac_group_psf, "(5 6)\n", "(5 6)\n(0 0)\n"), 27, "outside"},
      {"real and complex mixed", with(test::ac_psf, "\"in\" (1 0)\nEND", "\"in\" 1\nEND"), 27, "mixed"},
      {"a value given twice", with(op_psf, "\"count\" 7", "\"out\" 7"), 23, "second value for out"},
      {"a swept variable without a name", with(test::tran_psf, "\"time\" \"sweep\"", "\"\" \"sweep\""), 12,
       "without a name"},
      {"a second swept variable", with(test::tran_psf, "TRACE\n", "\"t2\" \"sweep\"\nTRACE\n"), 15, "second swept"},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    // A good file beside the damaged one: the data must still be empty, so one bad file fails the
    // folder as a whole.
    dir.write("good.ac", test::ac_psf);
    const std::string path = dir.write("bad.tran", c.content);
    const auto r = read_psf_ascii_plots(dir.str());
    EXPECT_EQ(r.status, ResultStatus::PARSE_ERROR);
    EXPECT_TRUE(r.data.empty());
    // The colon after the number keeps a shorter number from matching the start of a longer one,
    // such as 2 in 23.
    EXPECT_NE(r.message.find(path + ":" + std::to_string(c.line) + ":"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
  }
}

// ------------------------------------------------------------ real samples

const std::string samples = CORVANTIDE_SOURCE_DIR "/../shared/testdata/psf-ascii";

// Reads the same samples along two paths, the folder reader on one side and the one-signal readers
// or the shared scanner on the other, and requires the numbers to agree exactly.
TEST(PsfAsciiPlots, RealSampleFolder) {
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no sample files at " << samples;
  const auto r = read_psf_ascii_plots(samples);
  ASSERT_TRUE(r.ok()) << r.message;
  // SOURCES.md and the binary .cache files are passed over.
  std::vector<std::string> names;
  for (const Plot& plot : r.data) names.push_back(plot.name);
  ASSERT_EQ(names, (std::vector<std::string>{"aclog.ac", "dcswp.dc", "fracpole.ac", "joop-banaan.dc",
                                             "joop-banaan.tran", "phaseMargin.stb"}));
  // Returns a reference into r.data, so a plot is valid as long as r. An unknown name throws,
  // which fails the test, as there is no plot to refer to.
  const auto plot = [&](const char* name) -> const Plot& {
    for (const Plot& p : r.data) {
      if (p.name == name) return p;
    }
    throw std::out_of_range(name);
  };

  // Swept files: every trace as the one-signal readers read it.
  struct Swept {
    const char* file;
    const char* scale;
    // Empty where the title is not checked.
    const char* title;
    // Number of traces without the sweep itself, or 0 where the number is not checked.
    std::size_t traces;
  };
  const Swept swept[] = {{"aclog.ac", "freq", "aclog", 0},
                         {"fracpole.ac", "freq", "impedance", 9},
                         {"dcswp.dc", "dc", "dcswp", 3},
                         {"joop-banaan.tran", "time", "", 0}};
  for (const Swept& s : swept) {
    SCOPED_TRACE(s.file);
    const Plot& p = plot(s.file);
    EXPECT_EQ(p.scale, s.scale);
    if (*s.title != '\0') {
      EXPECT_EQ(p.title, s.title);
    }
    if (s.traces != 0) {
      EXPECT_EQ(p.vectors.size(), s.traces + 1);
    }
    // The sweep and at least one trace: without a trace the loop below would pass having compared
    // nothing.
    ASSERT_GE(p.vectors.size(), 2u);
    EXPECT_EQ(p.vectors.front().name, s.scale);
    const Vec& sweep = p.vectors.front().values;
    for (std::size_t i = 1; i < p.vectors.size(); ++i) {
      const Vector& v = p.vectors[i];
      SCOPED_TRACE(v.name);
      // Counted in points, not numbers, so a complex vector with two numbers a point still matches
      // the length of the sweep.
      ASSERT_EQ(v.point_count(), sweep.size());
      if (v.is_complex) {
        const auto ref = parse::read_ac_response_with_ascii(samples, v.name, s.file);
        ASSERT_TRUE(ref.ok()) << ref.message;
        // The frequencies must agree before samples are paired. Sample k then sits at 2k and 2k +
        // 1 in the plot's vector, so sample 3 is at 6 and 7.
        ASSERT_EQ(ref.data.frequency_hz, sweep);
        for (std::size_t k = 0; k < ref.data.real.size(); ++k) {
          EXPECT_EQ(v.values[2 * k], ref.data.real[k]);
          EXPECT_EQ(v.values[2 * k + 1], ref.data.imag[k]);
        }
      } else if (std::string(s.scale) == "time") {
        const auto ref = parse::read_tran_waveform_with_ascii(samples, v.name, s.file);
        ASSERT_TRUE(ref.ok()) << ref.message;
        EXPECT_EQ(ref.data.time_s, sweep);
        EXPECT_EQ(ref.data.value, v.values);
      } else {
        // The DC reader is told which variable is swept, so the plot's scale is passed in. The AC
        // and transient readers take no such name.
        const auto ref = parse::read_dc_sweep_with_ascii(samples, s.scale, v.name, s.file);
        ASSERT_TRUE(ref.ok()) << ref.message;
        EXPECT_EQ(ref.data.sweep_values, sweep);
        EXPECT_EQ(ref.data.values, v.values);
      }
    }
  }
  EXPECT_TRUE(plot("aclog.ac").is_complex);
  EXPECT_FALSE(plot("dcswp.dc").is_complex);

  // The operating point: every named value as the shared scanner hands it out.
  const Plot& op = plot("joop-banaan.dc");
  EXPECT_TRUE(op.scale.empty());
  parse::PsfValueScanner scanner({});
  ASSERT_TRUE(scanner.open(samples + "/joop-banaan.dc"));
  parse::PsfValueView entry;
  std::size_t count = 0;
  while (scanner.next(entry)) {
    const Vector* v = op.find(std::string(entry.name));
    ASSERT_NE(v, nullptr) << entry.name;
    // Comparing with a list of one also checks that the vector holds a single number.
    EXPECT_EQ(v->values, Vec{entry.real});
    ++count;
  }
  // The loop shows that no scanned entry is missing from the plot, and the equal count shows that
  // the plot adds none.
  EXPECT_EQ(op.vectors.size(), count);
  // Guards against a scan that yields next to nothing, which would make the comparison above pass
  // without meaning.
  EXPECT_GT(count, 10u);

  // The stability summary: a loop that never reaches 0 dB, so both margins
  // and their frequencies are undefined; the STRING state is left out.
  const Plot& stb = plot("phaseMargin.stb");
  EXPECT_EQ(stb.title, "stb");
  std::vector<std::string> stb_names;
  // An undefined value stays in the plot as a single NaN and is not dropped, so its name and type
  // can still be looked up.
  for (const Vector& v : stb.vectors) {
    stb_names.push_back(v.name);
    ASSERT_EQ(v.values.size(), 1u);
    EXPECT_TRUE(std::isnan(v.values[0])) << v.name;
  }
  EXPECT_EQ(stb_names, (std::vector<std::string>{"gainMargin", "gainMarginFreq", "phaseMargin", "phaseMarginFreq"}));
  EXPECT_EQ(stb.find("phaseMargin")->type, "Deg");
  EXPECT_EQ(stb.find("gainMargin")->type, "dB");
}

}  // namespace
}  // namespace cvn
