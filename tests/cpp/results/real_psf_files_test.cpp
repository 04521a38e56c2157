// The readers on PSF ASCII files that the simulator wrote for circuits of
// other people (see SOURCES.md beside them). The files stay where they are;
// these tests skip when the folder is not there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/ac_analysis.h"
#include "results/psf_ascii_readers.h"
#include "results/result_readers.h"
#include "test_files.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using Vec = std::vector<double>;

const std::string samples = CORVANTIDE_SOURCE_DIR "/../shared/testdata/psf-ascii";

#define SKIP_WITHOUT_SAMPLES()                                                          \
  do {                                                                                  \
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no sample files at " << samples;   \
  } while (0)

// A deliberately plain second reading of a file, line by line with string
// streams: the values of every named row of the VALUE section, and of the
// members of trace groups, which it resolves from the TRACE section.
struct Column {
  Vec real;
  Vec imag;
};

std::map<std::string, Column> reference_read(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> members;
  std::string group;
  bool in_trace = false;
  bool in_value = false;
  std::size_t position = 0;
  std::map<std::string, Column> columns;
  const auto take = [&](const std::string& name, std::istringstream& rest) {
    rest.imbue(std::locale::classic());
    rest >> std::ws;
    double re = 0.0;
    double im = 0.0;
    if (rest.peek() == '(') {
      char c = 0;
      rest >> c >> re >> im;
    } else {
      if (rest.peek() == '"') {
        std::string type;
        rest >> type;
      }
      rest >> re;
    }
    if (!rest.fail()) {
      columns[name].real.push_back(re);
      columns[name].imag.push_back(im);
    }
  };
  while (std::getline(in, line) && line != "END") {
    if (line == "TRACE") in_trace = true;
    if (line == "VALUE") in_value = true;
    if (line.empty()) continue;
    if (in_trace && !in_value && line[0] == '"') {
      const std::string name = line.substr(1, line.find('"', 1) - 1);
      if (line.find("\" GROUP ") != std::string::npos) {
        group = name;
      } else if (!group.empty() && line.find("\" \"") != std::string::npos) {
        members.push_back(name);
      }
    }
    if (!in_value) continue;
    if (line[0] == '"') {
      const auto close = line.find('"', 1);
      const std::string name = line.substr(1, close - 1);
      std::istringstream rest(line.substr(close + 1));
      take(name, rest);
      position = 0;
      if (name == group && !members.empty()) {
        std::istringstream again(line.substr(close + 1));
        take(members[0], again);
      }
    } else if (!group.empty() && line[0] == '(') {
      std::istringstream rest(line);
      take(members.at(++position), rest);
    }
  }
  return columns;
}

TEST(RealPsfFiles, AcSweepWithComplexTraces) {
  SKIP_WITHOUT_SAMPLES();
  const auto reference = reference_read(samples + "/aclog.ac");
  for (const char* signal : {"top", "VTOP:p", "iRESref:p"}) {
    SCOPED_TRACE(signal);
    const auto r = read_ac_response(samples, signal, "aclog.ac", ResultFormat::UNKNOWN);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.data.frequency_hz, reference.at("freq").real);
    EXPECT_EQ(r.data.real, reference.at(signal).real);
    EXPECT_EQ(r.data.imag, reference.at(signal).imag);
  }
  // The header sweeps 1 Hz to 1 MHz, logarithmically, and node top is driven at 1 V: 0 dB, 0 degrees.
  const auto top = read_ac_response(samples, "top", "aclog.ac", ResultFormat::PSF_ASCII);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top.data.frequency_hz.front(), 1.0);
  EXPECT_NEAR(top.data.frequency_hz.back(), 1e6, 1e-6);
  EXPECT_TRUE(std::is_sorted(top.data.frequency_hz.begin(), top.data.frequency_hz.end()));
  const auto view = derive_ac_view(top.data);
  ASSERT_TRUE(view.ok()) << view.message;
  for (std::size_t i = 0; i < view.data.magnitude_db.size(); ++i) {
    EXPECT_NEAR(view.data.magnitude_db[i], 0.0, 1e-12);
    EXPECT_NEAR(view.data.phase_deg[i], 0.0, 1e-12);
  }
}

TEST(RealPsfFiles, AcSweepWrittenAsATraceGroup) {
  SKIP_WITHOUT_SAMPLES();
  const auto reference = reference_read(samples + "/fracpole.ac");
  const char* members[] = {"z6", "z2", "FP6.1", "FP6.2", "FP6.3", "FP6.4", "FP6.5", "FP2.1", "FP2.2"};
  for (const char* signal : members) {
    SCOPED_TRACE(signal);
    const auto r = parse::read_ac_response_with_ascii(samples, signal, "fracpole.ac");
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.data.frequency_hz.size(), reference.at("freq").real.size());
    EXPECT_EQ(r.data.real, reference.at(signal).real);
    EXPECT_EQ(r.data.imag, reference.at(signal).imag);
  }
  // The sweep runs from 100 uHz to 100 Hz as the header says.
  const auto z2 = parse::read_ac_response_with_ascii(samples, "z2", "fracpole.ac");
  EXPECT_EQ(z2.data.frequency_hz.front(), 1e-4);
  EXPECT_EQ(z2.data.frequency_hz.back(), 100.0);
  // FP2.1 is the eighth member; its first value is written "778810.".
  const auto fp21 = parse::read_ac_response_with_ascii(samples, "FP2.1", "fracpole.ac");
  EXPECT_EQ(fp21.data.real.front(), 778810.0);
  EXPECT_EQ(parse::read_ac_response_with_ascii(samples, "V", "fracpole.ac").status,
            ResultStatus::SIGNAL_NOT_FOUND);  // a type name, not a trace
}

TEST(RealPsfFiles, DcSweep) {
  SKIP_WITHOUT_SAMPLES();
  const auto reference = reference_read(samples + "/dcswp.dc");
  for (const char* signal : {"Vd:i", "g", "d"}) {
    SCOPED_TRACE(signal);
    const auto r = read_dc_sweep(samples, "dc", signal, "dcswp.dc", ResultFormat::UNKNOWN);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.data.sweep_values, reference.at("dc").real);
    EXPECT_EQ(r.data.values, reference.at(signal).real);
  }
  // Vd sweeps the drain node d from 0 to 3 V in 10 mV steps.
  const auto d = parse::read_dc_sweep_with_ascii(samples, "dc", "d", "dcswp.dc");
  ASSERT_EQ(d.data.values.size(), 301u);
  for (std::size_t i = 0; i < d.data.values.size(); ++i) {
    EXPECT_NEAR(d.data.sweep_values[i], 0.01 * static_cast<double>(i), 1e-12);
    EXPECT_NEAR(d.data.values[i], d.data.sweep_values[i], 1e-12);
  }
}

TEST(RealPsfFiles, Transient) {
  SKIP_WITHOUT_SAMPLES();
  const auto reference = reference_read(samples + "/joop-banaan.tran");
  for (const char* signal : {"out", "V1:p", "I2.diff_out_left", "pup"}) {
    SCOPED_TRACE(signal);
    const auto r = read_tran_waveform(samples, signal, "joop-banaan.tran", ResultFormat::UNKNOWN);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.data.time_s, reference.at("time").real);
    EXPECT_EQ(r.data.value, reference.at(signal).real);
  }
  // The header runs the transient from 0 to 1 ns.
  const auto out = parse::read_tran_waveform_with_ascii(samples, "out", "joop-banaan.tran");
  EXPECT_EQ(out.data.time_s.front(), 0.0);
  EXPECT_EQ(out.data.time_s.back(), 1e-9);
  EXPECT_TRUE(std::is_sorted(out.data.time_s.begin(), out.data.time_s.end()));
}

TEST(RealPsfFiles, OperatingPointAndStabilitySummary) {
  SKIP_WITHOUT_SAMPLES();
  // The operating point reader reads dcOp.dc; a link under that name points at the sample.
  test::ScratchDir dir;
  fs::create_symlink(fs::absolute(samples + "/joop-banaan.dc"), dir.file("dcOp.dc"));
  const auto reference = reference_read(samples + "/joop-banaan.dc");
  for (const char* signal : {"vinp", "out", "Vsupply800m:p", "I2.Idiffpair:in"}) {
    SCOPED_TRACE(signal);
    const auto r = read_dc_value(dir.str(), signal, ResultFormat::UNKNOWN);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.data.value, reference.at(signal).real.at(0));
  }
  EXPECT_EQ(read_dc_value(dir.str(), "units", ResultFormat::PSF_ASCII).status, ResultStatus::SIGNAL_NOT_FOUND);

  // The stability summary holds NaN values and a string: nothing a reader can take.
  EXPECT_EQ(read_dc_sweep(samples, "phaseMarginFreq", "phaseMargin", "phaseMargin.stb", ResultFormat::UNKNOWN).status,
            ResultStatus::SIGNAL_NOT_FOUND);
  EXPECT_EQ(read_ac_response(samples, "stb_state", "phaseMargin.stb", ResultFormat::PSF_ASCII).status,
            ResultStatus::SIGNAL_NOT_FOUND);
}

}  // namespace
}  // namespace cvn
