#pragma once

// The parameters a netlist declares at its top level, and the check that a
// case names only those, with finite values. A simulator given an unknown
// parameter may only print a warning and run on with the old values, so a
// typo in a case would give wrong numbers marked as success; the check runs
// before anything is simulated.

#include <string>
#include <vector>

#include "core/enums.h"
#include "engine/simulator_session.h"

namespace cvn {

// One declared parameter: its name and its default exactly as written.
struct NetlistParameter {
  std::string name;          // ngspice: lower-cased, as ngspice folds it; Spectre: as written
  std::string default_text;  // the value text after '=', trimmed ("1k", "{2*a}")
};

// Top-level parameters of a netlist text, in the order they first appear (a
// name declared twice is listed once, with its last default).
//
// ngspice: `.param a=1 b={2*a}` lines (keyword in any case) outside
// `.subckt ... .ends` and outside `.control ... .endc`; the first line is the
// title and never a statement; `*` lines are comments; `+` lines continue the
// line before; inline comments start with " $" or "//". Names are lower-cased.
// Function definitions (`.param f(x)=...`) are not parameters.
// Spectre: `parameters a=1 b=2` lines outside `subckt ... ends`; `//` and `*`
// comments; a line ending in '\' continues on the next.
// Files the netlist includes are not read. Never throws for any text.
[[nodiscard]] std::vector<NetlistParameter> read_netlist_parameters(
    const std::string& netlist_text, SimulatorKind kind);

// Throws std::invalid_argument for the first (in name order) parameter of the
// case that is not declared: "unknown parameter: <name>; the netlist declares:
// a, b, c" (declaration order; "(none)" when the netlist declares nothing), or
// whose value is not finite: "parameter <name> is not finite: <value>". Names
// are compared exactly, so an ngspice case uses the lower-case names.
void check_case_parameters(const Case& parameters, const std::vector<NetlistParameter>& declared);

}  // namespace cvn
