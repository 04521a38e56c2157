#pragma once

// Shared pieces of the ngspice tests: a base fixture that checks no child
// process outlives a test, and stand-in ngspice scripts.

#include <gtest/gtest.h>

#include <string>

#include "support/child_processes.h"
#include "support/temp_dir.h"

namespace cvn::testing {

// The banner the stand-ins print for "--version", in the real program's layout.
inline const char* kStandInBanner =
    "******\n** ngspice-39 : Circuit level simulation program\n******";

// A /bin/sh stand-in for ngspice: answers "--version" with banner, otherwise
// runs body (in the session's work_dir, with the arguments "-b" and the
// netlist name).
inline std::string write_stand_in(const TempDir& dir, const std::string& name,
                                  const std::string& body,
                                  const std::string& banner = kStandInBanner) {
  return dir.script(name, "if [ \"$1\" = --version ]; then\n  printf '%s\\n' '" + banner +
                              "'\n  exit 0\nfi\n" + body);
}

// Every test ends with no child process of the test process left, running or zombie.
class ChildCheckedTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(leftover_children(), "") << "child processes left"; }
};

}  // namespace cvn::testing
