/*
 * Turns netlist text into a list of top-level parameters, and refuses a case that names others or
 * holds non-finite values. Each dialect's reader picks out the top-level parameter statements and
 * passes their text through read_assignments to add_parameter, which keeps names unique. The
 * ngspice path takes ready-made statements from read_ngspice_statements, while read_spectre joins
 * continued lines and tracks subcircuits itself.
 */
#include "sessions/netlist_parameters.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sessions/ngspice_statements.h"

namespace cvn {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream stream(text);
  while (std::getline(stream, line)) {
    // getline cuts only at the newline, so the carriage return of a CRLF line is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void add_parameter(std::vector<NetlistParameter>& parameters, NetlistParameter parameter) {
  // A repeated name keeps its first position and takes the later default: a=1 b=2 a=3 gives a with
  // 3, then b with 2.
  for (NetlistParameter& known : parameters) {
    if (known.name == parameter.name) {
      known.default_text = std::move(parameter.default_text);
      return;
    }
  }
  parameters.push_back(std::move(parameter));
}

// Adds the assignments of one parameter statement's text (after its keyword).
void read_assignments(const std::string& text, bool lower_names,
                      std::vector<NetlistParameter>& parameters) {
  for (const ParameterAssignment& assignment : split_parameter_assignments(text)) {
    if (assignment.is_function) continue;
    // The value is cut out by its offsets, which count from the start of the same text that was
    // split.
    add_parameter(parameters,
                  NetlistParameter{lower_names ? lower_ascii(assignment.name) : assignment.name,
                                   text.substr(assignment.value_begin,
                                               assignment.value_end - assignment.value_begin)});
  }
}

std::vector<NetlistParameter> read_ngspice(const std::string& text) {
  std::vector<NetlistParameter> parameters;
  for (const NgspiceStatement& statement : read_ngspice_statements(text).statements) {
    if (statement.top_level && statement.keyword == ".param") {
      read_assignments(statement.text.substr(statement.keyword.size()), true, parameters);
    }
  }
  return parameters;
}

std::vector<NetlistParameter> read_spectre(const std::string& text) {
  std::vector<std::string> statements;
  bool continues = false;
  for (const std::string& raw : split_lines(text)) {
    std::string line = trim_space(strip_inline_comment(raw, false));
    const bool was_continued = continues;
    continues = !line.empty() && line.back() == '\\';
    if (continues) line = trim_space(line.substr(0, line.size() - 1));
    // Blank and `*` lines are dropped only where a statement would start. Inside a continuation
    // even an empty line is joined, and having no backslash it ends the statement.
    if (!was_continued && (line.empty() || line.front() == '*')) continue;
    if (was_continued && !statements.empty()) {
      // `parameters a=1 \` followed by `b=2` becomes `parameters a=1 b=2`; the space keeps the two
      // pieces apart.
      statements.back() += " " + line;
    } else {
      statements.push_back(line);
    }
  }

  std::vector<NetlistParameter> parameters;
  int subcircuit_depth = 0;
  for (const std::string& statement : statements) {
    std::istringstream words(statement);
    std::string keyword;
    words >> keyword;
    // The word after `inline` decides, so `inline subckt` raises the depth just as `subckt` does.
    if (keyword == "inline") words >> keyword;
    if (keyword == "subckt") {
      ++subcircuit_depth;
    } else if (keyword == "ends") {
      // A stray `ends` leaves the depth at 0; a negative depth would hide later top-level
      // parameters.
      if (subcircuit_depth > 0) --subcircuit_depth;
    } else if (keyword == "parameters" && subcircuit_depth == 0) {
      // The 10 is the length of the keyword, so only the assignments are passed on.
      read_assignments(statement.substr(statement.find("parameters") + 10), false, parameters);
    }
  }
  return parameters;
}

std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace

std::vector<NetlistParameter> read_netlist_parameters(const std::string& netlist_text,
                                                      SimulatorKind kind) {
  try {
    return kind == SimulatorKind::SPECTRE ? read_spectre(netlist_text)
                                          : read_ngspice(netlist_text);
  } catch (const std::exception&) {
    return {};  // only allocation can fail here
  }
}

void check_case_parameters(const Case& parameters, const std::vector<NetlistParameter>& declared) {
  for (const auto& [name, value] : parameters) {
    bool known = false;
    for (const NetlistParameter& parameter : declared) known = known || parameter.name == name;
    // The name is checked before the value, so an undeclared parameter that is also NaN is
    // reported as unknown.
    if (!known) {
      std::string names;
      for (const NetlistParameter& parameter : declared) {
        if (!names.empty()) names += ", ";
        names += parameter.name;
      }
      throw std::invalid_argument("unknown parameter: " + name + "; the netlist declares: " +
                                  (names.empty() ? std::string("(none)") : names));
    }
    if (!std::isfinite(value)) {
      throw std::invalid_argument("parameter " + name + " is not finite: " + number_text(value));
    }
  }
}

}  // namespace cvn
