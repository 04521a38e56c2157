#pragma once

// The user's netlist as the worker gives it to ngspice for each case: the
// netlist's own statements with the case's values written into its
// top-level .param statements, in place, so that expressions that use them
// (b={2*a}) are evaluated with the case's values exactly as ngspice -b
// evaluates a netlist with those values written in. .meas statements are
// taken out and run as meas commands after the analyses, which keeps their
// results as length-1 vectors of the analysis plot (ngspice -b only prints
// them).

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "sessions/ngspice_statements.h"

namespace cvn::worker {

struct MeasureCommand {
  std::string analysis;  // "ac", "tran", "dc", ...: the plot it reads
  std::string command;   // "meas ac f3 when vm(out)=0.7071"
};

class CaseNetlist {
 public:
  // Reads the netlist text. A netlist with a .control section is refused
  // (its commands would run in place of the worker's): error is set and
  // valid() is false.
  explicit CaseNetlist(const std::string& netlist_text);

  [[nodiscard]] bool valid() const noexcept { return error_.empty(); }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

  // The lines for ngSpice_Circ: title, statements (continuations joined) with
  // the given values (lower-case names) in place of the defaults, ".end".
  // Each value is written with 17 significant digits, so it reaches ngspice's
  // parser as the same double.
  [[nodiscard]] std::vector<std::string> lines_for(const std::map<std::string, double>& values) const;

  [[nodiscard]] const std::vector<MeasureCommand>& measures() const noexcept { return measures_; }
  // Number of top-level analysis statements (.ac, .tran, ...); each must give a plot.
  [[nodiscard]] std::size_t analysis_count() const noexcept { return analysis_count_; }

 private:
  std::string title_;
  std::vector<NgspiceStatement> statements_;
  std::vector<MeasureCommand> measures_;
  std::size_t analysis_count_ = 0;
  std::string error_;
};

// "%.17e" text of a value.
[[nodiscard]] std::string number_text(double value);

}  // namespace cvn::worker
