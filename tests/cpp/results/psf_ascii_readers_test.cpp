/*
 * Checks the readers that pull one named signal out of a text PSF file: DC values, DC sweeps, AC
 * responses and transients. Each test writes small files into a scratch folder, calls a reader and
 * compares status, message and data. Values come only from rows between VALUE and END. The sweep
 * readers collect sweep and signal samples separately and then require equal counts, so a row that
 * does not read shows up as a shape mismatch. The last tests cover trace groups, whose members are
 * found by their position after the group row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psf_fixtures.h"
#include "results/psf_ascii_readers.h"
#include "test_files.h"

namespace cvn::parse {
namespace {

using test::crlf;
using test::ScratchDir;
using Vec = std::vector<double>;

// This reader looks for dcOp.dc by itself, so only folder and signal are passed. Names are
// compared as the file writes them, backslashes included, and an entry that is not a real number
// is skipped in favour of a later one with the same name.
TEST(PsfDcValue, FindsTheFirstRealEntryOfTheValueSection) {
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "CR LF" : "LF");
    ScratchDir dir;
    dir.write("dcOp.dc", windows ? crlf(test::dc_op_psf) : test::dc_op_psf);
    struct Case {
      const char* signal;
      ResultStatus status;
      double value;
    };
    const Case cases[] = {
        {"out", ResultStatus::OK, 1.0},
        {"V1:p", ResultStatus::OK, -1.5e-3},
        {R"(I0.net\<3\>)", ResultStatus::OK, 778810.0},
        {"vdd!", ResultStatus::OK, 1.8},
        {"bias", ResultStatus::OK, 0.75},              // the complex entry before it is passed over
        {"tolerance", ResultStatus::SIGNAL_NOT_FOUND, 0},  // before VALUE
        {"units", ResultStatus::SIGNAL_NOT_FOUND, 0},      // a PROP line, no number
        {"late", ResultStatus::SIGNAL_NOT_FOUND, 0},       // after END
        {"I0.net<3>", ResultStatus::SIGNAL_NOT_FOUND, 0},  // names are not unescaped
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.signal);
      const auto r = read_dc_value_with_ascii(dir.str(), c.signal);
      EXPECT_EQ(r.status, c.status) << r.message;
      if (c.status == ResultStatus::OK) {
        EXPECT_EQ(r.data.signal, c.signal);
        EXPECT_EQ(r.data.value, c.value);
        EXPECT_TRUE(r.message.empty());
      } else {
        EXPECT_EQ(r.message, std::string("signal was not found in dcOp.dc: ") + c.signal);
        // On failure the data keeps an empty signal, although the message repeats the name asked
        // for.
        EXPECT_TRUE(r.data.signal.empty());
      }
    }
  }
}

// Blanks, tabs and a carriage return around VALUE and END do not matter, but case and extra
// characters do: value does not open the section and END. does not close it. An END ahead of VALUE
// already ends the search. Inside the section the first real entry counts, so (2.5 0) is passed
// over for 3.0 and nan for 4.
TEST(PsfDcValue, MarkersAreTrimmedAndExact) {
  struct Case {
    const char* content;
    ResultStatus status;
    double value;
  };
  const Case cases[] = {
      {"HEADER\n \tVALUE\t\r\n  \"out\" \"V\" 2.5 \r\n\"out\" 3.0\nEND\n", ResultStatus::OK, 2.5},
      {"VALUE\n\"out\" (2.5 0)\n\"out\" 3.0\n", ResultStatus::OK, 3.0},
      {"\"out\" 1\nVALUE\nEND\n", ResultStatus::SIGNAL_NOT_FOUND, 0},
      {"value\n\"out\" 1\n", ResultStatus::SIGNAL_NOT_FOUND, 0},
      {"VALUE\n END \n\"out\" 1\n", ResultStatus::SIGNAL_NOT_FOUND, 0},
      {"VALUE\nEND.\n\"out\" 1\n", ResultStatus::OK, 1.0},
      {"END\nVALUE\n\"out\" 1\n", ResultStatus::SIGNAL_NOT_FOUND, 0},
      {"VALUE\n\"out\" nan\n\"out\" 4", ResultStatus::OK, 4.0},  // last line without line feed
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // PrintToString escapes tabs and line ends, so the trace shows which blanks a failing case
    // contains.
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    dir.write("dcOp.dc", c.content);
    const auto r = read_dc_value_with_ascii(dir.str(), "out");
    EXPECT_EQ(r.status, c.status) << r.message;
    // The value stays 0 after a failure, which is why the failing cases expect 0.
    EXPECT_EQ(r.data.value, c.value);
  }
}

// The folder is checked before the signal: with both empty, the message is about result_dir.
TEST(PsfDcValue, ArgumentsAndMissingFile) {
  ScratchDir dir;
  EXPECT_EQ(read_dc_value_with_ascii("", "").message, "result_dir must not be empty");
  EXPECT_EQ(read_dc_value_with_ascii(dir.str(), "").message, "signal_name must not be empty");
  // The slash at the end of the folder must not appear twice in the path the message gives.
  const auto r = read_dc_value_with_ascii(dir.str() + "/", "out");
  EXPECT_EQ(r.status, ResultStatus::FILE_NOT_FOUND);
  EXPECT_EQ(r.message, "dcOp.dc file was not found: " + dir.str() + "/dcOp.dc");
}

TEST(PsfDcSweep, ReadsSweepAndSignal) {
  ScratchDir dir;
  dir.write("dc.dc", crlf(test::dc_sweep_psf));
  const auto r = read_dc_sweep_with_ascii(dir.str(), "vin", "out", "dc.dc");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.data.sweep_name, "vin");
  EXPECT_EQ(r.data.signal, "out");
  EXPECT_EQ(r.data.sweep_values, (Vec{0, 0.5, 1}));
  EXPECT_EQ(r.data.values, (Vec{0, 0.25, 0.5}));
  // A name equal to both counts for the sweep only, so the signal is missing.
  const auto same = read_dc_sweep_with_ascii(dir.str(), "out", "out", "dc.dc");
  EXPECT_EQ(same.status, ResultStatus::SIGNAL_NOT_FOUND);
  EXPECT_EQ(same.message, "sweep or signal was not found in dc.dc: sweep=out, signal=out");
}

TEST(PsfDcSweep, Failures) {
  ScratchDir dir;
  // The nan row is no sample: vin gives 0, 1, 2 and out gives 0, 2, hence sweep=3 and signal=2.
  // Without the count check, the 2 of out would be paired with vin 1.
  dir.write("dc.dc", "VALUE\n\"vin\" 0\n\"out\" 0\n\"vin\" 1\n\"out\" nan\n\"vin\" 2\n\"out\" 2\nEND\n");
  const auto mismatch = read_dc_sweep_with_ascii(dir.str(), "vin", "out", "dc.dc");
  EXPECT_EQ(mismatch.status, ResultStatus::PARSE_ERROR);
  EXPECT_EQ(mismatch.message, "DC sweep shape mismatch in dc.dc: sweep=3, signal=2");
  // An error brings no partial data, even though three sweep values could be read.
  EXPECT_TRUE(mismatch.data.sweep_values.empty());
  const auto missing_signal = read_dc_sweep_with_ascii(dir.str(), "vin", "nothere", "dc.dc");
  EXPECT_EQ(missing_signal.status, ResultStatus::SIGNAL_NOT_FOUND);
  EXPECT_EQ(missing_signal.message, "sweep or signal was not found in dc.dc: sweep=vin, signal=nothere");
  const auto missing_file = read_dc_sweep_with_ascii(dir.str(), "vin", "out", "none.dc");
  EXPECT_EQ(missing_file.status, ResultStatus::FILE_NOT_FOUND);
  EXPECT_EQ(missing_file.message, "DC sweep PSF file was not found: " + dir.str() + "/none.dc");
  // An absolute file name stands for itself.
  const auto absolute = read_dc_sweep_with_ascii("/nonexistent", "vin", "out", dir.file("dc.dc"));
  // The folder given does not exist, so getting as far as the shape mismatch proves that dc.dc was
  // opened by its own path.
  EXPECT_EQ(absolute.status, ResultStatus::PARSE_ERROR);
}

// Each pair is split into real and imag at the same index as its frequency: the row (0.5 -0.5) at
// 1000 gives real[1] 0.5 and imag[1] -0.5.
TEST(PsfAcResponse, ReadsComplexSignalAtEachFrequency) {
  ScratchDir dir;
  dir.write("ac.ac", test::ac_psf);
  const auto r = read_ac_response_with_ascii(dir.str(), "out", "ac.ac");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.data.signal, "out");
  EXPECT_EQ(r.data.frequency_hz, (Vec{100, 1000, 10000}));
  EXPECT_EQ(r.data.real, (Vec{0.990099, 0.5, 0.00990099}));
  EXPECT_EQ(r.data.imag, (Vec{-0.0990099, -0.5, -0.0990099}));
  const auto freq = read_ac_response_with_ascii(dir.str(), "freq", "ac.ac");
  EXPECT_EQ(freq.status, ResultStatus::SIGNAL_NOT_FOUND);
  EXPECT_EQ(freq.message, "sweep or signal was not found in ac.ac: signal=freq");
}

// A real row for the signal is no AC sample and leaves it missing, but a complex freq row counts
// with its real part, so (10 3) gives 10. A last freq row without its signal row makes 2 against
// 1, a mismatch. With no freq row at all the status is SIGNAL_NOT_FOUND, not a mismatch of 0
// against 1.
TEST(PsfAcResponse, EntryFormsDecide) {
  struct Case {
    const char* content;
    ResultStatus status;
    const char* message;
    Vec frequency;
  };
  const Case cases[] = {
      {"VALUE\n\"freq\" 10\n\"out\" 0.5\n", ResultStatus::SIGNAL_NOT_FOUND,
       "sweep or signal was not found in ac.ac: signal=out", {}},
      {"VALUE\n\"freq\" 10\n\"out\" (0.5 -0.1)\n", ResultStatus::OK, "", {10}},
      {"VALUE\n\"freq\" (10 3)\n\"out\" (0.5 -0.1)\n", ResultStatus::OK, "", {10}},
      {"VALUE\n\"freq\" 10\n\"out\" (0.5 -0.1)\n\"freq\" 20\n", ResultStatus::PARSE_ERROR,
       "AC/STB sweep shape mismatch in ac.ac", {}},
      {"VALUE\n\"out\" (0.5 -0.1)\n", ResultStatus::SIGNAL_NOT_FOUND,
       "sweep or signal was not found in ac.ac: signal=out", {}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write("ac.ac", c.content);
    const auto r = read_ac_response_with_ascii(dir.str(), "out", "ac.ac");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.data.frequency_hz, c.frequency);
    if (r.ok()) {
      EXPECT_EQ(r.data.real, (Vec{0.5}));
      EXPECT_EQ(r.data.imag, (Vec{-0.1}));
    }
  }
  const auto missing = read_ac_response_with_ascii(dir.str(), "out", "none.ac");
  EXPECT_EQ(missing.status, ResultStatus::FILE_NOT_FOUND);
  EXPECT_EQ(missing.message, "AC/STB PSF file was not found: " + dir.str() + "/none.ac");
}

// Each point repeats time and then the traces, so both signals must come back with one value for
// each of the three times.
TEST(PsfTranWaveform, ReadsInterleavedRows) {
  ScratchDir dir;
  dir.write("tran.tran", crlf(test::tran_psf));
  const auto r = read_tran_waveform_with_ascii(dir.str(), "out", "tran.tran");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.data.signal, "out");
  EXPECT_EQ(r.data.time_s, (Vec{0, 1e-9, 2e-9}));
  EXPECT_EQ(r.data.value, (Vec{0, 0.5, 0.75}));
  const auto current = read_tran_waveform_with_ascii(dir.str(), "V1:p", "tran.tran");
  ASSERT_TRUE(current.ok()) << current.message;
  EXPECT_EQ(current.data.value, (Vec{-1.5e-3, -1e-3, -5e-4}));
}

TEST(PsfTranWaveform, Failures) {
  ScratchDir dir;
  // The complex time row is skipped, which leaves the times 0 and 2, and nan is no sample, which
  // leaves out with 1 only. Two against one is a mismatch. The AC reader differs here: it takes
  // the real part of a complex freq row.
  dir.write("t.tran", "VALUE\n\"time\" 0\n\"time\" (1 0)\n\"out\" 1\n\"time\" 2\n\"out\" nan\n");
  const auto mismatch = read_tran_waveform_with_ascii(dir.str(), "out", "t.tran");
  EXPECT_EQ(mismatch.status, ResultStatus::PARSE_ERROR);
  EXPECT_EQ(mismatch.message, "transient waveform shape mismatch in t.tran");
  // Without the last two rows one time and one value remain, so the counts agree although a
  // complex time row was skipped.
  dir.write("u.tran", "VALUE\n\"time\" 0\n\"time\" (1 0)\n\"out\" 1\n");
  const auto complex_time = read_tran_waveform_with_ascii(dir.str(), "out", "u.tran");
  ASSERT_TRUE(complex_time.ok()) << complex_time.message;
  EXPECT_EQ(complex_time.data.time_s, (Vec{0}));
  const auto missing_signal = read_tran_waveform_with_ascii(dir.str(), "v", "u.tran");
  EXPECT_EQ(missing_signal.message, "sweep or signal was not found in u.tran: signal=v");
  const auto missing = read_tran_waveform_with_ascii(dir.str(), "out", "none.tran");
  EXPECT_EQ(missing.status, ResultStatus::FILE_NOT_FOUND);
  EXPECT_EQ(missing.message, "transient PSF file was not found: " + dir.str() + "/none.tran");
}

// The rows after a group row belong to the members in the order TRACE declares them. At 10 Hz (1
// 2) is a, (3 4) is b and (5 6) is c, and the same positions at 20 Hz hold 7 to 12.
TEST(PsfGroups, MembersAreFoundByName) {
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "CR LF" : "LF");
    ScratchDir dir;
    dir.write("ac.ac", windows ? crlf(test::ac_group_psf) : test::ac_group_psf);
    struct Case {
      const char* signal;
      Vec real;
      Vec imag;
    };
    const Case cases[] = {
        {"a", {1, 7}, {2, 8}},
        {"b", {3, 9}, {4, 10}},
        {"c", {5, 11}, {6, 12}},
        {"group", {1, 7}, {2, 8}},  // the group row under its own name, as without groups
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.signal);
      const auto r = read_ac_response_with_ascii(dir.str(), c.signal, "ac.ac");
      ASSERT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(r.data.signal, c.signal);
      EXPECT_EQ(r.data.frequency_hz, (Vec{10, 20}));
      EXPECT_EQ(r.data.real, c.real);
      EXPECT_EQ(r.data.imag, c.imag);
    }
    const auto units = read_ac_response_with_ascii(dir.str(), "units", "ac.ac");  // a PROP line, not a member
    EXPECT_EQ(units.status, ResultStatus::SIGNAL_NOT_FOUND);
    EXPECT_EQ(read_ac_response_with_ascii(dir.str(), "d", "ac.ac").status, ResultStatus::SIGNAL_NOT_FOUND);
  }
}

TEST(PsfGroups, RealGroupsOfSweepsAndTransients) {
  ScratchDir dir;
  // With two members, the number on the group row is out and the unnamed row below it is mid: 0
  // and 0.5 at vin 0, then 1 and -1.5e-3 at vin 1.
  dir.write("dc.dc",
            "TRACE\n\"group\" GROUP 2\n\"out\" \"V\"\n\"mid\" \"V\"\n"
            "VALUE\n\"vin\" 0\n\"group\" 0\n0.5\n\"vin\" 1\n\"group\" 1\n-1.5e-3\nEND\n");
  const auto mid = read_dc_sweep_with_ascii(dir.str(), "vin", "mid", "dc.dc");
  ASSERT_TRUE(mid.ok()) << mid.message;
  EXPECT_EQ(mid.data.sweep_values, (Vec{0, 1}));
  EXPECT_EQ(mid.data.values, (Vec{0.5, -1.5e-3}));
  const auto out = read_dc_sweep_with_ascii(dir.str(), "vin", "out", "dc.dc");
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_EQ(out.data.values, (Vec{0, 1}));

  // At 1e-9 the rows are 4, nan and 6. The nan row still takes up the place of b, so 6 stays with
  // c, while b is left with one value for two times.
  dir.write("tran.tran",
            "TRACE\n\"g\" GROUP 3\n\"a\" \"V\"\n\"b\" \"V\"\n\"c\" \"V\"\n"
            "VALUE\n\"time\" 0\n\"g\" 1\n2\n3\n\"time\" 1e-9\n\"g\" 4\nnan\n6\nEND\n");
  const auto c = read_tran_waveform_with_ascii(dir.str(), "c", "tran.tran");
  ASSERT_TRUE(c.ok()) << c.message;
  EXPECT_EQ(c.data.value, (Vec{3, 6}));
  // An unreadable unnamed row loses its sample, as a named one would.
  const auto b = read_tran_waveform_with_ascii(dir.str(), "b", "tran.tran");
  EXPECT_EQ(b.status, ResultStatus::PARSE_ERROR);
  EXPECT_EQ(b.message, "transient waveform shape mismatch in tran.tran");
}

// These readers pass over a surplus unnamed row, (4 4) here, where read_psf_ascii_plots reports
// one as an error.
TEST(PsfGroups, GroupRowsEndAtTheNextNameOrTheMemberCount) {
  ScratchDir dir;
  // The first point is cut short after two members; a stray unnamed row after the third is not a member.
  dir.write("ac.ac",
            "TRACE\n\"group\" GROUP 3\n\"a\" \"V\"\n\"b\" \"V\"\n\"c\" \"V\"\n\"x\" \"V\"\n"
            "VALUE\n\"freq\" 1\n\"group\" (1 1)\n(2 2)\n\"x\" (9 9)\n"
            "\"freq\" 2\n\"group\" (1 1)\n(2 2)\n(3 3)\n(4 4)\nEND\n");
  // c is the third member. In the first point the name x ends the group after (2 2), so only (3 3)
  // of the second point is left for c.
  const auto c = read_ac_response_with_ascii(dir.str(), "c", "ac.ac");
  EXPECT_EQ(c.status, ResultStatus::PARSE_ERROR);  // 2 frequencies, 1 value
  const auto x = read_ac_response_with_ascii(dir.str(), "x", "ac.ac");
  EXPECT_EQ(x.status, ResultStatus::PARSE_ERROR);  // x is no member: the (4 4) row is not its value
  const auto b = read_ac_response_with_ascii(dir.str(), "b", "ac.ac");
  // b has its row in both points, so the gap in c does not keep b from being read.
  ASSERT_TRUE(b.ok()) << b.message;
  EXPECT_EQ(b.data.real, (Vec{2, 2}));
}

}  // namespace
}  // namespace cvn::parse
