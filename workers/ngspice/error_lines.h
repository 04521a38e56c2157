#pragma once

// Which lines of ngspice's output mark a failed case. ngSpice_Command returns
// 0 even for a failed run, and an aborted transient keeps its partial
// vectors, so the lines the library sends through its output callback while
// a circuit loads and runs are the only report of many failures. This table
// is the one place where text decides anything; it is matched case by case
// against the line as the callback gives it ("stderr Error: ..."). Lines
// printed while .meas commands run are not matched: a failed measurement is
// a missing length-1 vector, as with ngspice -b, not a failed case.

#include <array>
#include <string_view>

namespace cvn::worker {

inline constexpr std::array<std::string_view, 9> kErrorMarkers = {
    "Error",                      // "Error: ...", "Error on line 3 ..."
    "ERROR",                      // model and device checks
    "error!",                     // "Simulation interrupted due to error!"
    "aborted",                    // "run simulation(s) aborted"
    "Timestep too small",         // "doAnalyses: TRAN:  Timestep too small; ..."
    "timestep too small",         // "Transient op failed, timestep too small"
    "cannot recover",             // the library's controlled exit
    "Undefined parameter",        // numparam, before the controlled exit
    "DC solution failed",         // operating point without convergence
};

// The lines of an analysis that gave up. Only these fail a case while its
// control section runs: batch mode goes on after a command that failed (a
// `plot` of a missing vector, a `break` outside a loop), and a section's
// own `echo` may say anything.
inline constexpr std::array<std::string_view, 6> kAbortMarkers = {
    "simulation(s) aborted",          // "run simulation(s) aborted"
    "Timestep too small",             // "doAnalyses: TRAN:  Timestep too small; ..."
    "timestep too small",             // "Transient op failed, timestep too small"
    "interrupted due to error",       // "Simulation interrupted due to error!"
    "cannot recover",                 // the library's controlled exit
    "DC solution failed",             // operating point without convergence
};

// The line that names the circuit as it loads ("Circuit: <title>"): the
// title is the user's text, never an error.
inline constexpr std::string_view kTitlePrefix = "Circuit: ";

// A `.meas` line ngspice cannot read as the circuit loads ("Error:
// unrecognized analysis type 'tra' for the following .meas statement on
// line 12:"): batch mode runs on without that measure, which is then missing
// from the case, as a measurement that fails is.
inline constexpr std::string_view kMeasureStatement = "for the following .meas statement";

// True when the line marks the case as failed.
[[nodiscard]] inline bool is_error_line(std::string_view line) noexcept {
  std::string_view text = line;
  for (std::string_view stream : {std::string_view("stdout "), std::string_view("stderr ")}) {
    if (text.substr(0, stream.size()) == stream) text.remove_prefix(stream.size());
  }
  if (text.substr(0, kTitlePrefix.size()) == kTitlePrefix) return false;
  if (text.find(kMeasureStatement) != std::string_view::npos) return false;
  for (std::string_view marker : kErrorMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// True when the line reports an analysis that gave up.
[[nodiscard]] inline bool is_abort_line(std::string_view line) noexcept {
  for (std::string_view marker : kAbortMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace cvn::worker
