/*
 * Checks the two text functions of the simulator protocol: one formats the run command for a case,
 * the other classifies a line of output. The classifier returns 1 for a successful end, 2 for a
 * failed one and 0 for a line that ends nothing. Its memory between lines is a flag owned by the
 * caller, which the peak memory line sets and which gives a bare "t" or "nil" its meaning. No
 * process is started.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/spectre_session.h"

namespace cvn {
namespace {

TEST(SpectreRunCommand, FormatsEachAssignmentInNameOrder) {
  struct Row {
    const char* what;
    Case parameters;
    std::string expected;
  };
  // The command is a single progn that sets each parameter and then runs, closed by a newline; an
  // empty case still runs. Values have six digits after the point: 0.123456789 is 1.23456789e-01
  // and rounds up to 1.234568e-01.
  const std::vector<Row> rows = {
      {"empty case", {}, "(progn (sclRun \"all\"))\n"},
      {"two parameters",
       {{"vdd", 1.8}, {"w", 2e-6}},
       "(progn (sclSetAttribute (sclGetParameter top \"vdd\") \"value\" 1.800000e+00)"
       " (sclSetAttribute (sclGetParameter top \"w\") \"value\" 2.000000e-06) (sclRun \"all\"))\n"},
      {"b before a is sent a first",
       {{"b", 2.0}, {"a", 1.0}},
       "(progn (sclSetAttribute (sclGetParameter top \"a\") \"value\" 1.000000e+00)"
       " (sclSetAttribute (sclGetParameter top \"b\") \"value\" 2.000000e+00) (sclRun \"all\"))\n"},
      {"six digits, rounded",
       {{"x", 0.123456789}},
       "(progn (sclSetAttribute (sclGetParameter top \"x\") \"value\" 1.234568e-01) (sclRun \"all\"))\n"},
      {"small value",
       {{"x", 1e-13}},
       "(progn (sclSetAttribute (sclGetParameter top \"x\") \"value\" 1.000000e-13) (sclRun \"all\"))\n"},
      {"negative value",
       {{"x", -2.5}},
       "(progn (sclSetAttribute (sclGetParameter top \"x\") \"value\" -2.500000e+00) (sclRun \"all\"))\n"},
      {"quote and backslash are escaped",
       {{"a\"b\\c", 1.0}},
       "(progn (sclSetAttribute (sclGetParameter top \"a\\\"b\\\\c\") \"value\" 1.000000e+00)"
       " (sclRun \"all\"))\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(format_spectre_run_command(row.parameters), row.expected);
  }
}

TEST(SpectreCompletionLine, ClassifiesWithAndWithoutThePeakMemoryFlag) {
  struct Row {
    const char* line;
    bool flag_before;
    int expected;
    bool flag_after;
  };
  // "10 errors" contains the text "0 errors", so a search for that alone would take a failed run
  // for a good one. Bare answers must match exactly: "t " with a space, "> t" and "T" give 0 even
  // with the flag set. A flag that is already set stays set in these rows.
  const std::vector<Row> rows = {
      {"spectre completes with 0 errors, 0 warnings, and 0 notices.", false, 1, false},
      {"spectre completes with 0 errors, 0 warnings", true, 1, true},
      {"spectre completes with 10 errors, 0 warnings, and 0 notices.", false, 0, false},
      {"spectre completes with 10 errors, 0 warnings, and 0 notices.", true, 0, true},
      {"spectre completes with 1 error, 0 warnings, and 0 notices.", true, 0, true},
      {"spectre completes with 2 errors, 10 warnings", false, 0, false},
      {"0 errors", false, 0, false},
      {"t", false, 0, false},
      {"nil", false, 0, false},
      {"Peak resident memory used = 40.1 Mbytes.", false, 0, true},
      {"t", true, 1, true},
      {"nil", true, 2, true},
      {"t ", true, 0, true},
      {"> t", true, 0, true},
      {"T", true, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.line) + (row.flag_before ? " [flag set]" : " [flag clear]"));
    // The classifier writes through the pointer, so it gets a copy and the row stays as it was.
    bool flag = row.flag_before;
    EXPECT_EQ(classify_spectre_completion_line(row.line, &flag), row.expected);
    EXPECT_EQ(flag, row.flag_after);
  }
}

TEST(SpectreCompletionLine, NullFlagOnlyAcceptsTheCompletionLine) {
  // Without a flag the peak memory line cannot be recorded, so "t" and "nil" end nothing and the
  // completion line is the one way to get 1.
  EXPECT_EQ(classify_spectre_completion_line("spectre completes with 0 errors", nullptr), 1);
  EXPECT_EQ(classify_spectre_completion_line("spectre completes with 10 errors", nullptr), 0);
  EXPECT_EQ(classify_spectre_completion_line("Peak resident memory used = 1 Mbytes.", nullptr), 0);
  EXPECT_EQ(classify_spectre_completion_line("nil", nullptr), 0);
  EXPECT_EQ(classify_spectre_completion_line("t", nullptr), 0);
}

TEST(SpectreCompletionLine, BareTIsIgnoredUntilPeakMemoryInTheSameWait) {
  bool flag = false;
  const std::vector<std::string> lines = {"t", "nil", "Peak resident memory used = 3 Mbytes.",
                                          "t"};
  std::vector<int> codes;
  // The flag carries over from line to line: the first "t" gives 0 and the last one 1, because the
  // third line has set it in between.
  for (const std::string& line : lines) codes.push_back(classify_spectre_completion_line(line, &flag));
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace cvn
