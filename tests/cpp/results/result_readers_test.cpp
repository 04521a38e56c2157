/*
 * Checks how the result readers choose between parsing and refusing from the format argument, and
 * what they report when they cannot read. Small PSF text fixtures go through the readers for the
 * DC value, DC sweep, AC response and transient. PSFXL and BIN_PSF are refused by the format
 * alone, while UNKNOWN makes a reader look at the file first. Empty arguments are reported ahead
 * of either decision.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "psf_fixtures.h"
#include "results/result_readers.h"
#include "test_files.h"

namespace cvn {
namespace {

using test::ScratchDir;

TEST(ResultReaders, DispatchByFormat) {
  ScratchDir dir;
  dir.write("dcOp.dc", test::dc_op_psf);
  dir.write("dc.dc", test::dc_sweep_psf);
  dir.write("ac.ac", test::ac_psf);
  dir.write("tran.tran", test::tran_psf);
  // These four values, the cast 9 included, must give the same results from the same text files,
  // so none of them may be refused by its name alone.
  for (const ResultFormat format :
       {ResultFormat::PSF_ASCII, ResultFormat::UNKNOWN, ResultFormat::NSPICE_WRDATA, static_cast<ResultFormat>(9)}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto value = read_dc_value(dir.str(), "out", format);
    EXPECT_TRUE(value.ok()) << value.message;
    EXPECT_EQ(value.data.value, 1.0);
    const auto sweep = read_dc_sweep(dir.str(), "vin", "out", "dc.dc", format);
    EXPECT_TRUE(sweep.ok()) << sweep.message;
    EXPECT_EQ(sweep.data.values.size(), 3u);
    const auto ac = read_ac_response(dir.str(), "out", "ac.ac", format);
    EXPECT_TRUE(ac.ok()) << ac.message;
    EXPECT_EQ(ac.data.frequency_hz.size(), 3u);
    const auto tran = read_tran_waveform(dir.str(), "out", "tran.tran", format);
    EXPECT_TRUE(tran.ok()) << tran.message;
    EXPECT_EQ(tran.data.time_s.size(), 3u);
  }
}

TEST(ResultReaders, RefusedFormats) {
  ScratchDir dir;
  dir.write("ac.ac", test::ac_psf);
  struct Case {
    ResultStatus status;
    std::string message;
    std::string expected;
  };
  const std::string d = dir.str();
  const auto psfxl = ResultFormat::PSFXL;
  const auto bin = ResultFormat::BIN_PSF;
  // Only ac.ac exists, yet the rows for other files get the same kind of refusal, so it does not
  // depend on a file being there. The PSFXL message is shared and ends in the signal name; the
  // BINPSF messages are fixed texts that name the analysis.
  const Case cases[] = {
      {read_dc_value(d, "out", psfxl).status, read_dc_value(d, "out", psfxl).message,
       "PSFXL transient reading is not supported: out"},
      {read_dc_sweep(d, "vin", "out", "dc.dc", psfxl).status, read_dc_sweep(d, "vin", "out", "dc.dc", psfxl).message,
       "PSFXL transient reading is not supported: out"},
      {read_ac_response(d, "out", "ac.ac", psfxl).status, read_ac_response(d, "out", "ac.ac", psfxl).message,
       "PSFXL transient reading is not supported: out"},
      {read_tran_waveform(d, "v", "t", psfxl).status, read_tran_waveform(d, "v", "t", psfxl).message,
       "PSFXL transient reading is not supported: v"},
      {read_dc_value(d, "out", bin).status, read_dc_value(d, "out", bin).message,
       "dcOp.dc BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER"},
      {read_dc_sweep(d, "s", "v", "dc.dc", bin).status, read_dc_sweep(d, "s", "v", "dc.dc", bin).message,
       "DC sweep BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER"},
      {read_ac_response(d, "out", "ac.ac", bin).status, read_ac_response(d, "out", "ac.ac", bin).message,
       "AC/STB BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER"},
      {read_tran_waveform(d, "v", "t", bin).status, read_tran_waveform(d, "v", "t", bin).message,
       "transient BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.status, ResultStatus::UNSUPPORTED_FORMAT);
    EXPECT_EQ(c.message, c.expected);
  }
  const auto legacy = read_sensitivity_legacy(d);
  EXPECT_EQ(legacy.status, ResultStatus::UNSUPPORTED_FORMAT);
  EXPECT_EQ(legacy.message, "legacy sensitivity reading is scheduled for M2.3");
  EXPECT_TRUE(legacy.data.empty());
}

TEST(ResultReaders, DetectionOfUnknownFormats) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("dir.ac"));
  std::string binary = "VALUE\n\"freq\" 10\n\"out\" (0.5 -0.1)\n";
  binary[2] = '\0';  // "VA\0UE": not text, and no VALUE marker either
  // The added first line is 6 bytes long, so the NUL moves from index 2 to index 8. A whole VALUE
  // section follows, which lets a text parse of the same bytes still find "out".
  binary = "\"x\" 1\n" + binary.substr(0, 6) + "\nVALUE\n\"freq\" 10\n\"out\" (0.5 -0.1)\n";
  dir.write("bin.ac", binary);
  dir.write("wrdata.ac", "1.0e+06 0.5 -0.5\n");
  const auto u = ResultFormat::UNKNOWN;
  const std::string d = dir.str();

  // With UNKNOWN a missing file fails the detection and is reported as unsupported. PSF_ASCII
  // skips the detection, so the same path gives FILE_NOT_FOUND.
  const auto missing = read_ac_response(d, "out", "ac.ac", u);
  EXPECT_EQ(missing.status, ResultStatus::UNSUPPORTED_FORMAT);
  EXPECT_EQ(missing.message, "AC file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
  EXPECT_EQ(read_ac_response(d, "out", "ac.ac", ResultFormat::PSF_ASCII).status, ResultStatus::FILE_NOT_FOUND);

  const auto nul = read_ac_response(d, "out", "bin.ac", u);
  EXPECT_EQ(nul.message, "AC file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
  // An explicit format overrides the detection: the file just refused under UNKNOWN is now parsed
  // despite its NUL.
  const auto as_text = read_ac_response(d, "out", "bin.ac", ResultFormat::PSF_ASCII);
  EXPECT_TRUE(as_text.ok()) << as_text.message;

  // A directory fails the detection like a missing file does, and each reader names its own
  // analysis in the message. read_dc_value takes no file name; it looks for dcOp.dc, which this
  // directory lacks.
  EXPECT_EQ(read_ac_response(d, "out", "dir.ac", u).message,
            "AC file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
  EXPECT_EQ(read_dc_sweep(d, "s", "v", "dir.ac", u).message,
            "DC sweep file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
  EXPECT_EQ(read_tran_waveform(d, "v", "dir.ac", u).message,
            "tran file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
  EXPECT_EQ(read_dc_value(d, "v", u).message, "dcOp.dc reading requires CORVANTIDE_ENABLE_LIBPSF_READER");

  // A text file of another format passes the detection and holds no VALUE section.
  const auto wrdata = read_ac_response(d, "out", "wrdata.ac", u);
  EXPECT_EQ(wrdata.status, ResultStatus::SIGNAL_NOT_FOUND);

  // Fixes the order of the checks: with both arguments empty the directory is reported, and an
  // empty signal name is reported before the PSFXL refusal.
  EXPECT_EQ(read_dc_value("", "", u).message, "result_dir must not be empty");
  EXPECT_EQ(read_dc_value(d, "", ResultFormat::PSFXL).message, "signal_name must not be empty");
}

}  // namespace
}  // namespace cvn
