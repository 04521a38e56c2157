#pragma once

#include <string>

#include "core/enums.h"

namespace cvn {

// What a simulator search found. A record with found false has every string empty.
struct SimulatorInfo {
  SimulatorKind kind = SimulatorKind::SPECTRE;  // meaningful only when found
  bool found = false;
  // The candidate path exactly as tested: the environment variable's value,
  // or a PATH entry joined with a name; neither made absolute nor resolved.
  std::string executable;
  // ngspice's version number ("36", "42.1"); always empty for Spectre, and
  // empty when the banner matched no pattern or the probe could not run.
  std::string version;
  std::string source;  // "env" or "path"; empty when nothing was found
};

// "CORVANTIDE_SPECTRE" or "CORVANTIDE_NGSPICE"; "" for any other value. Never null.
[[nodiscard]] const char* simulator_env_var(SimulatorKind kind) noexcept;

// Locates a simulator through its environment variable, then PATH. Reads the
// environment and the file system afresh at every call; for ngspice it also
// runs the executable once with "--version" (bounded to a few seconds).
[[nodiscard]] SimulatorInfo find_simulator(SimulatorKind kind);

// The plain-text report of both simulators, rendered at call time.
[[nodiscard]] std::string doctor_report();

// Extracts the version number from ngspice's "--version" banner; "" when no pattern matches.
[[nodiscard]] std::string parse_ngspice_version(const std::string& banner);

}  // namespace cvn
