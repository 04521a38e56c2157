/*
 * Checks how a simulator executable is located, how its version is read from its output and how
 * the doctor report prints both. The lookup tests place fake executables in a temporary directory
 * and point PATH or the simulator's own variable at them before calling find_simulator.
 * Environment and current directory belong to the whole process, so these tests depend on not
 * running in parallel threads of one process.
 */
#include "discovery/simulator_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace cvn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(NgspiceVersion, BannerForms) {
  struct Row {
    const char* banner;
    const char* version;
  };
  // A number counts as the version after the simulator's name (upper or lower case, joined by a
  // dash, a space or nothing), after "revision", or when it is dotted. "tool 1.2.3 (build 77)"
  // therefore gives 1.2.3, while "build 77 of 2024" holds only plain integers and gives an empty
  // string.
  const Row rows[] = {
      {"******\n** ngspice-36 : Circuit level simulation program\n", "36"},
      {"NGSPICE42.1 built today", "42.1"},
      {"ngspice 39", "39"},
      {"Some simulator\nRevision: 40\n", "40"},
      {"revision=41.5", "41.5"},
      {"tool 1.2.3 (build 77)", "1.2.3"},
      {"build 77 of 2024", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.banner);
    EXPECT_EQ(parse_ngspice_version(row.banner), row.version);
  }
}

TEST(SimulatorEnvVar, Names) {
  EXPECT_STREQ(simulator_env_var(SimulatorKind::SPECTRE), "CORVANTIDE_SPECTRE");
  EXPECT_STREQ(simulator_env_var(SimulatorKind::NGSPICE), "CORVANTIDE_NGSPICE");
  // An unknown kind gives an empty string and not a null pointer; EXPECT_STREQ tells the two
  // apart.
  EXPECT_STREQ(simulator_env_var(static_cast<SimulatorKind>(7)), "");
}

TEST(FindSimulator, EnvVariableWinsAndReadsTheVersion) {
  TempDir dir;
  const std::string fake = dir.script("my-ngspice", "echo '** ngspice-44.2 : fake'");
  ScopedEnv env("CORVANTIDE_NGSPICE", fake);
  // The directory on PATH holds only "my-ngspice", which is not a name the PATH search is shown to
  // accept, so the variable is what leads to it.
  ScopedEnv path("PATH", dir.path());
  const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.kind, SimulatorKind::NGSPICE);
  EXPECT_EQ(info.executable, fake);
  EXPECT_EQ(info.source, "env");
  EXPECT_EQ(info.version, "44.2");
}

TEST(FindSimulator, UnusableEnvValuesFallBackToPath) {
  TempDir dir;
  dir.write("noexec", "#!/bin/sh\n", 0644);
  const std::string in_path = dir.script("bin/ngspice", "echo 'ngspice-40'");
  // An empty value, a directory, a missing file and a file without an execute bit. The directory
  // matters because directories normally carry execute bits, so a check of permissions alone would
  // accept it.
  const std::string values[] = {"", dir.path(), dir.file("missing"), dir.file("noexec")};
  ScopedEnv path("PATH", dir.file("bin"));
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ScopedEnv env("CORVANTIDE_NGSPICE", value);
    const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.source, "path");
    EXPECT_EQ(info.executable, in_path);
  }
}

TEST(FindSimulator, PathOrderNamesAndSeparators) {
  TempDir dir;
  dir.script("a/ngspice", "echo ngspice-1");
  dir.script("b/ngspice_con", "echo ngspice-2");
  dir.script("b/ngspice", "echo ngspice-3");
  dir.write("c/spectre", "", 0001);  // only the others execute bit
  ScopedEnv ngspice_env("CORVANTIDE_NGSPICE", std::nullopt);
  ScopedEnv spectre_env("CORVANTIDE_SPECTRE", std::nullopt);
  {
    // Directory b is listed before a and holds both names, so this also shows that ngspice_con is
    // preferred to ngspice within one directory.
    ScopedEnv path("PATH", "::" + dir.file("b/") + ":" + dir.file("a") + ":");
    const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
    EXPECT_EQ(info.executable, dir.file("b/ngspice_con"));  // no doubled "/"
    EXPECT_EQ(info.version, "2");
  }
  {
    ScopedEnv path("PATH", dir.file("a") + ":" + dir.file("b"));
    // Now a comes first and its plain ngspice wins, although b holds the preferred name: directory
    // order outranks name order.
    EXPECT_EQ(find_simulator(SimulatorKind::NGSPICE).executable, dir.file("a/ngspice"));
  }
  {
    ScopedEnv path("PATH", dir.file("c"));
    // Found means that the file has some execute bit, not that this user can run it. The version
    // is then simply empty.
    const SimulatorInfo spectre = find_simulator(SimulatorKind::SPECTRE);
    EXPECT_TRUE(spectre.found);
    EXPECT_TRUE(spectre.version.empty());
  }
  {
    // An empty entry must not stand for the current directory.
    ScopedEnv path("PATH", ":");
    const std::string cwd = std::filesystem::current_path().string();
    // Directory a holds an ngspice, so reading the empty entry as "." would find it. The old
    // directory is restored before the expectations.
    std::filesystem::current_path(dir.file("a"));
    const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(info.found);
    EXPECT_TRUE(info.executable.empty() && info.source.empty() && info.version.empty());
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_FALSE(find_simulator(SimulatorKind::NGSPICE).found);
  }
}

TEST(FindSimulator, RelativeEnvValueStaysRelative) {
  TempDir dir;
  dir.script("tools/ngspice", "echo ngspice-7");
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  ScopedEnv env("CORVANTIDE_NGSPICE", "tools/ngspice");
  const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
  // Restored only after the lookup, because both the file check and the version probe resolve
  // "tools/ngspice" against the current directory.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.executable, "tools/ngspice");
  EXPECT_EQ(info.version, "7");
}

TEST(FindSimulator, HangingVersionProbeIsKilledWithinItsLimit) {
  TempDir dir;
  // exec turns the shell itself into sleep, leaving a single process to kill. PATH is left as it
  // is here, since the script needs it to find sleep.
  ScopedEnv env("CORVANTIDE_NGSPICE", dir.script("ngspice", "echo ngspice-9; exec sleep 60"));
  const auto begin = std::chrono::steady_clock::now();
  const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
  // The bound is loose, but far below the 60 seconds the script would take. The version printed
  // before the hang is not used, and the simulator still counts as found.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.version, "");
}

TEST(DoctorReport, Layouts) {
  TempDir dir;
  ScopedEnv ngspice_env("CORVANTIDE_NGSPICE", std::nullopt);
  ScopedEnv spectre_env("CORVANTIDE_SPECTRE", std::nullopt);
  {
    ScopedEnv path("PATH", dir.path());
    // The report is compared as one text, so the order of the sections, the indents and the blank
    // line between them are all fixed.
    EXPECT_EQ(doctor_report(),
              "[Spectre]\n"
              "  found: no\n"
              "  env var: CORVANTIDE_SPECTRE\n"
              "  suggestion: add the simulator to PATH or set the env var above\n"
              "\n"
              "[Ngspice]\n"
              "  found: no\n"
              "  env var: CORVANTIDE_NGSPICE\n"
              "  suggestion: add the simulator to PATH or set the env var above\n");
  }
  // One simulator comes from its variable and the other from PATH, so both source texts appear.
  // Neither yields a version: the first prints nothing and the second only a plain integer.
  const std::string spectre = dir.script("spectre", "exit 0");
  const std::string ngspice = dir.script("ngspice", "echo 'build 12'");
  ScopedEnv env("CORVANTIDE_SPECTRE", spectre);
  ScopedEnv path("PATH", dir.path());
  EXPECT_EQ(doctor_report(),
            "[Spectre]\n"
            "  found: yes\n"
            "  executable: " + spectre + "\n"
            "  source: env\n"
            "  version: (unavailable)\n"
            "\n"
            "[Ngspice]\n"
            "  found: yes\n"
            "  executable: " + ngspice + "\n"
            "  source: path\n"
            "  version: (unavailable)\n");
}

}  // namespace
}  // namespace cvn
