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

// True when the line marks the case as failed.
[[nodiscard]] inline bool is_error_line(std::string_view line) noexcept {
  for (std::string_view marker : kErrorMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace cvn::worker
