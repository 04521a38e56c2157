#pragma once

// The parameters a netlist declares at its top level, and the check that a
// case names only those, with finite values. A simulator given an unknown
// parameter may only print a warning and run on with the old values, so a
// typo in a case would give wrong numbers marked as success; the check runs
// before anything is simulated.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/enums.h"

namespace cvn {

// One case's values by name: the engine's Case.
using Case = std::map<std::string, double>;

// One declared parameter: its name and its default exactly as written.
struct NetlistParameter {
  std::string name;          // ngspice: lower-cased, as ngspice folds it; Spectre: as written
  std::string default_text;  // the value text after '=', trimmed ("1k", "{2*a}")
  std::size_t line = 0;            // 1-based line of its first declaration (0: not known)
  std::size_t redefined_line = 0;  // 1-based line of a later declaration of the same name, or 0
  std::string file;                // the included file that declares it; "" for the netlist itself
  std::string redefined_file;      // the file of the later declaration; "" for the netlist itself
};

// Adds the assignments of one parameter statement's text (after its
// keyword), declared at 1-based `line` of `file` ("" for the netlist): a name
// already declared keeps its place and gets the later default and, the first
// time, the later place as its redefinition.
void add_parameter_assignments(const std::string& text, bool lower_names, std::size_t line,
                               const std::string& file, std::vector<NetlistParameter>& parameters);

// The folder of a path ("." when it has none).
[[nodiscard]] std::string folder_of_path(const std::string& path);

// A path as a file at folder includes it: unquoted, and joined to the folder
// when relative.
[[nodiscard]] std::string resolve_include(const std::string& folder, const std::string& written);

// The parameters of a netlist file with those of the files it includes
// (reading_parameters of netlist_reading.h), for the check before a batch
// runs. Throws std::invalid_argument for a netlist that cannot be read.
[[nodiscard]] std::vector<NetlistParameter> read_netlist_file_parameters(const std::string& netlist_path,
                                                                         SimulatorKind kind);

// One `.lib FILE SECTION` line of an ngspice netlist, at the top level.
struct LibraryLine {
  std::string file;     // the path as written, quotes removed
  std::string section;  // as written
  std::size_t line = 0;  // 1-based
};

// The `.lib FILE SECTION` lines at the top level of an ngspice netlist (up to
// its first `.end`), in order. Never throws for any text.
[[nodiscard]] std::vector<LibraryLine> read_library_lines(const std::string& netlist_text);

// The library line a choice of split_case_choices names: with no file, the
// only one; else the one whose file, or its last path component, equals
// it. nullptr when there is none, or no single one.
[[nodiscard]] const LibraryLine* find_library_line(const std::vector<LibraryLine>& lines,
                                                   const std::string& file) noexcept;

// Top-level parameters of a netlist text, in the order they first appear (a
// name declared twice is listed once, with its last default).
//
// ngspice: `.param a=1 b={2*a}` lines (keyword in any case) outside
// `.subckt ... .ends` and outside `.control ... .endc`; the first line is the
// title and never a statement; `*` lines are comments; `+` lines continue the
// line before; inline comments start with " $", ';' or "//"; nothing after
// the first `.end` is read. Names are lower-cased.
// Function definitions (`.param f(x)=...`) are not parameters.
// Spectre: `parameters a=1 b=2` lines outside `subckt ... ends`; `//` and `*`
// comments; a line ending in '\' continues on the next.
// Files the netlist includes are not read. Never throws for any text.
[[nodiscard]] std::vector<NetlistParameter> read_netlist_parameters(
    const std::string& netlist_text, SimulatorKind kind);

// The case keys a batch may not set on these declarations, each with the
// one line that refuses it: a parameter declared twice (the later
// declaration would decide its value, not the case), and a parameter named
// like a reserved case key (case_choices.h), such as `.param temp=27`: it is
// an ordinary parameter, as ngspice has it, but a case key `temp` would then
// leave it open whether the case sets the temperature or the parameter.
// Keys are lower-case.
[[nodiscard]] std::map<std::string, std::string> refused_case_keys(
    const std::vector<NetlistParameter>& declared);

// check_case_parameters, and the reserved keys of the case against the
// netlist's library lines: "lib=ss: the netlist has no .lib line with a
// section" or "lib:x.lib=ss: ...". A case that sets a key of
// refused_case_keys is refused with its line.
void check_case(const Case& values, const std::vector<NetlistParameter>& declared,
                const std::vector<LibraryLine>& libraries);

// Throws std::invalid_argument for the first (in name order) parameter of the
// case that is not declared: "unknown parameter: <name>; the netlist declares:
// a, b, c" (declaration order; "(none)" when the netlist declares nothing), or
// whose value is not finite: "parameter <name> is not finite: <value>". Names
// are compared exactly, so an ngspice case uses the lower-case names. The
// reserved keys of case_choices.h are checked for their form and are no
// parameters.
void check_case_parameters(const Case& parameters, const std::vector<NetlistParameter>& declared);

}  // namespace cvn
