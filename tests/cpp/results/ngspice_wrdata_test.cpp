/*
 * Checks the AC, TRAN and DC wrdata readers by writing small text files into a scratch directory
 * and reading them back. Each reader returns a result with a status, a message and a data part,
 * and the tests compare these with exact values and exact message texts, so a reworded message
 * breaks them. The cases cover good rows, malformed lines, wrong column counts, bad arguments,
 * files without samples, input of several megabytes and a directory given as the path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/ngspice_wrdata.h"
#include "test_files.h"

namespace cvn {
namespace {

using test::ScratchDir;
using Vec = std::vector<double>;

// An AC row has three columns: frequency, real part and imaginary part. The signal name comes from
// the argument, since the file holds only numbers. Doubles are compared exactly, so the reader
// must round a text like 0.1 to the same double as the compiler does.
TEST(NgspiceWrdata, ReadsAcRows) {
  ScratchDir dir;
  const auto path = dir.write("rc_ac.out", "1.0e+06 0.5 -0.5\n1.0e+07 0.1 -0.3\n");
  const auto r = read_ngspice_wrdata_ac_response(path, "v(out)");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(r.message.empty());
  EXPECT_EQ(r.data.signal, "v(out)");
  EXPECT_EQ(r.data.frequency_hz, (Vec{1e6, 1e7}));
  EXPECT_EQ(r.data.real, (Vec{0.5, 0.1}));
  EXPECT_EQ(r.data.imag, (Vec{-0.5, -0.3}));
}

TEST(NgspiceWrdata, ReadsTranAndDcRows) {
  ScratchDir dir;
  // The layout wrdata writes: leading blanks, two blanks between columns, trailing blank.
  const auto tran = dir.write("tran.out", " 0.00000000e+00  0.00000000e+00 \n 1.0e-03  6.3e-01 \n");
  const auto t = read_ngspice_wrdata_tran_waveform(tran, "v(out)");
  ASSERT_TRUE(t.ok()) << t.message;
  EXPECT_EQ(t.data.signal, "v(out)");
  EXPECT_EQ(t.data.time_s, (Vec{0.0, 1e-3}));
  EXPECT_EQ(t.data.value, (Vec{0.0, 0.63}));

  const auto dc = dir.write("dc.out", "0\t0\n1\t0.5\n2\t1");  // tabs, last row without line feed
  // The DC reader takes two names, one for the swept quantity in the first column and one for the
  // signal in the second.
  const auto d = read_ngspice_wrdata_dc_sweep(dc, "vin", "v(out)");
  ASSERT_TRUE(d.ok()) << d.message;
  EXPECT_EQ(d.data.sweep_name, "vin");
  EXPECT_EQ(d.data.signal, "v(out)");
  EXPECT_EQ(d.data.sweep_values, (Vec{0, 1, 2}));
  EXPECT_EQ(d.data.values, (Vec{0, 0.5, 1}));
}

TEST(NgspiceWrdata, LineFormsAcceptedAndRejected) {
  struct Row {
    const char* content;
    bool ok;
    std::size_t rows;       // when ok
    std::size_t bad_line;   // when not ok
  };
  // An empty line is skipped, but a line holding only a space or a lone CR is an error, although a
  // CR after the last number is accepted. A number must also fill its whole column: "2," and
  // "0x10" fail even though they start with valid digits, and 1e999 fails because it overflows a
  // double.
  const Row rows[] = {
      {"1 2\r\n3 4\r\n", true, 2, 0},        // CR LF line ends
      {"\n1 2\n\n\n3 4\n\n", true, 2, 0},    // empty lines anywhere
      {"1 2\n3 4", true, 2, 0},              // no final line feed
      {"+1. -.5e+2\n", true, 1, 0},
      {"1 2\n\r\n3 4\n", false, 0, 2},       // a blank line of a CR LF file
      {"1 2\n \n", false, 0, 2},             // only a space
      {"1 2\n\nx 1\n", false, 0, 3},
      {"1 2 3\n", false, 0, 1},              // a column too many
      {"1\n", false, 0, 1},
      {"1 nan\n", false, 0, 1},
      {"inf 1\n", false, 0, 1},
      {"1 0x10\n", false, 0, 1},
      {"1 2,\n", false, 0, 1},
      {"1,2 3\n", false, 0, 1},
      {"1 1e\n", false, 0, 1},
      {"1 -\n", false, 0, 1},
      {"1 1e999\n", false, 0, 1},
      {"1 2 # note\n", false, 0, 1},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    // PrintToString escapes control characters, so a failure shows \r and \n as text instead of
    // breaking the output.
    SCOPED_TRACE(testing::PrintToString(std::string(row.content)));
    // The same file name is used for each row, so the test relies on write replacing the earlier
    // content.
    const auto path = dir.write("case.out", row.content);
    const auto r = read_ngspice_wrdata_tran_waveform(path, "v");
    if (row.ok) {
      ASSERT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(r.data.time_s.size(), row.rows);
      EXPECT_EQ(r.data.value.size(), row.rows);
    } else {
      EXPECT_EQ(r.status, ResultStatus::PARSE_ERROR);
      EXPECT_EQ(r.message, "failed to parse ngspice wrdata TRAN line " + std::to_string(row.bad_line));
      // No partial data may survive a failure: "1 2\n \n" has a good first row, yet time_s must
      // come back empty.
      EXPECT_TRUE(r.data.time_s.empty());
      EXPECT_TRUE(r.data.signal.empty());
    }
  }
}

// The same text can suit one reader and not another: AC needs exactly three columns, DC exactly
// two. The expected messages also pin the analysis name each reader puts in its errors.
TEST(NgspiceWrdata, ColumnCountPerReader) {
  ScratchDir dir;
  const auto two = dir.write("two.out", "1 2\n");
  const auto three = dir.write("three.out", "1 2 3\n");
  EXPECT_EQ(read_ngspice_wrdata_ac_response(two, "v").message, "failed to parse ngspice wrdata AC line 1");
  EXPECT_EQ(read_ngspice_wrdata_dc_sweep(three, "s", "v").message,
            "failed to parse ngspice wrdata DC line 1");
  EXPECT_TRUE(read_ngspice_wrdata_ac_response(three, "v").ok());
  EXPECT_TRUE(read_ngspice_wrdata_dc_sweep(two, "s", "v").ok());
}

TEST(NgspiceWrdata, ArgumentsFilesAndEmptyFiles) {
  ScratchDir dir;
  const auto empty = dir.write("empty.out", "");
  const auto blank = dir.write("blank.out", "\n\n\n");
  // Only the path is built here; nothing is written, so the readers find no file.
  const auto missing = dir.file("missing.out");
  struct Row {
    Result<DcSweep> dc;
    ResultStatus status;
    std::string message;
  };
  // The rows fix the order of the checks: path, then sweep name, then signal name, then whether
  // the file exists, then its content. With all arguments empty the path is the one reported, and
  // with an empty file and an empty name the name wins over the missing samples. The readers run
  // while this table is built, so the files must be written before it.
  const Row rows[] = {
      {read_ngspice_wrdata_dc_sweep("", "", ""), ResultStatus::INVALID_INPUT, "data_path must not be empty"},
      {read_ngspice_wrdata_dc_sweep(empty, "", ""), ResultStatus::INVALID_INPUT, "sweep_name must not be empty"},
      {read_ngspice_wrdata_dc_sweep(empty, "s", ""), ResultStatus::INVALID_INPUT, "signal_name must not be empty"},
      {read_ngspice_wrdata_dc_sweep(missing, "s", "v"), ResultStatus::FILE_NOT_FOUND,
       "ngspice wrdata file was not found: " + missing},
      {read_ngspice_wrdata_dc_sweep(empty, "s", "v"), ResultStatus::PARSE_ERROR,
       "ngspice wrdata DC file has no samples: " + empty},
      {read_ngspice_wrdata_dc_sweep(blank, "s", "v"), ResultStatus::PARSE_ERROR,
       "ngspice wrdata DC file has no samples: " + blank},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.dc.status, row.status);
    EXPECT_EQ(row.dc.message, row.message);
    EXPECT_TRUE(row.dc.data.sweep_name.empty());
    EXPECT_TRUE(row.dc.data.values.empty());
  }
  EXPECT_EQ(read_ngspice_wrdata_ac_response("", "").message, "data_path must not be empty");
  EXPECT_EQ(read_ngspice_wrdata_ac_response(empty, "").message, "signal_name must not be empty");
  EXPECT_EQ(read_ngspice_wrdata_ac_response(missing, "v").message, "ngspice wrdata file was not found: " + missing);
  EXPECT_EQ(read_ngspice_wrdata_ac_response(blank, "v").message, "ngspice wrdata AC file has no samples: " + blank);
  EXPECT_EQ(read_ngspice_wrdata_tran_waveform(missing, "v").message,
            "ngspice wrdata file was not found: " + missing);
  EXPECT_EQ(read_ngspice_wrdata_tran_waveform(empty, "v").message,
            "ngspice wrdata TRAN file has no samples: " + empty);
}

TEST(NgspiceWrdata, LinesLongerThanTheReadBuffer) {
  // Rows spread over many read buffers, and one line far longer than a buffer.
  ScratchDir dir;
  std::string content;
  // Row i holds i and 2 * i, so a row lost or doubled at a buffer boundary shifts the later values
  // and shows up in the check at index 123456.
  for (int i = 0; i < 200000; ++i) content += std::to_string(i) + " " + std::to_string(2 * i) + "\n";
  // 3 << 20 is 3145728 blanks on each side, which makes one line of more than six million
  // characters that still holds just two numbers.
  content += std::string(3 << 20, ' ') + "7 8" + std::string(3 << 20, ' ') + "\n";
  const auto path = dir.write("long.out", content);
  const auto r = read_ngspice_wrdata_dc_sweep(path, "s", "v");
  ASSERT_TRUE(r.ok()) << r.message;
  // 200000 generated rows plus the long one. This is an ASSERT because the indexing below needs
  // the elements to exist.
  ASSERT_EQ(r.data.sweep_values.size(), 200001u);
  EXPECT_EQ(r.data.sweep_values[123456], 123456.0);
  EXPECT_EQ(r.data.values[123456], 246912.0);
  EXPECT_EQ(r.data.sweep_values.back(), 7.0);
  EXPECT_EQ(r.data.values.back(), 8.0);
}

TEST(NgspiceWrdata, DirectoryIsNotAResultFile) {
  ScratchDir dir;
  const auto r = read_ngspice_wrdata_ac_response(dir.str(), "v");
  EXPECT_EQ(r.status, ResultStatus::PARSE_ERROR);
  // rfind with position 0 matches only at the start, so this is a prefix test; whatever follows
  // the path in the message is left open.
  EXPECT_EQ(r.message.rfind("failed to read ngspice wrdata AC file: " + dir.str(), 0), 0u) << r.message;
}

}  // namespace
}  // namespace cvn
