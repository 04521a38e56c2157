/*
 * Checks which lines of ngspice output is_error_line takes for a failed run, with the stream's
 * name still in front of each line.
 */
#include "workers/ngspice/error_lines.h"

#include <gtest/gtest.h>

namespace cvn::worker {
namespace {

// Lines as ngspice 39 prints them through its output callback.
TEST(NgspiceErrorLines, MarkFailuresAndNothingElse) {
  struct Row {
    const char* line;
    bool error;
  };
  // Neither the stream nor the word "Error" settles the answer. "DC solution failed -" counts
  // although it comes on stdout, and "Timestep too small" counts without the word, while singular
  // matrix warnings on stderr do not. The last row begins with "Error:" like several failures
  // above it but concerns only a .meas statement, so it must stay false.
  const Row rows[] = {
      {"stderr Error: ngspice.dll cannot recover and awaits to be detached", true},
      {"stderr Error on line 3 or its substitute:", true},
      {"stderr Simulation interrupted due to error!", true},
      {"stderr run simulation(s) aborted", true},
      {"stderr doAnalyses: TRAN:  Timestep too small; time = 5e-08, timestep = 1.25e-21", true},
      {"stderr Error: Transient op failed, timestep too small", true},
      {"stderr Undefined parameter [zz]", true},
      {"stdout DC solution failed -", true},
      {"stderr Error: circuit not parsed.", true},
      {"stdout Circuit: rc test", false},
      {"stdout Doing analysis at TEMP = 27.000000 and TNOM = 27.000000", false},
      {"stdout No. of Data Rows : 91", false},
      {"stderr Warning: singular matrix:  check node v1#branch", false},
      {"stderr Note: Starting dynamic gmin stepping", false},
      {"stdout Note: No compatibility mode selected!", false},
      {"stderr warning, can't find model 'abc' from line", false},
      {"stderr Error: unrecognized analysis type 'tra' for the following .meas statement on line 12:",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(is_error_line(row.line), row.error);
  }
}

}  // namespace
}  // namespace cvn::worker
