/*
 * Collects the parameters and library lines a netlist text declares and checks the values of a
 * case against them. Both simulators' readers cut the text into statements and pass the
 * assignments to add_parameter_assignments, which merges them by name into one list. That list
 * then feeds two checks: check_case_parameters for unknown names and non-finite values, and
 * refused_case_keys for declarations that make a key ambiguous. check_case runs both and also
 * matches library choices to the .lib lines, throwing at the first problem it meets.
 */
#include "netlist/netlist_parameters.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "netlist/case_choices.h"
#include "netlist/netlist_file.h"
#include "netlist/netlist_reading.h"
#include "netlist/ngspice_statements.h"

namespace cvn {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream stream(text);
  while (std::getline(stream, line)) {
    // getline removes only the line feed, so the carriage return of a CRLF file is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void add_parameter(std::vector<NetlistParameter>& parameters, NetlistParameter parameter) {
  for (NetlistParameter& known : parameters) {
    if (known.name == parameter.name) {
      known.default_text = std::move(parameter.default_text);
      if (known.redefined_line == 0) {
        known.redefined_line = parameter.line;
        known.redefined_file = parameter.file;
      }
      return;
    }
  }
  parameters.push_back(std::move(parameter));
}

void read_assignments(const std::string& text, bool lower_names, std::size_t line,
                      std::vector<NetlistParameter>& parameters) {
  add_parameter_assignments(text, lower_names, line, "", parameters);
}

std::vector<NetlistParameter> read_ngspice(const std::string& text) {
  std::vector<NetlistParameter> parameters;
  for (const NgspiceStatement& statement : read_ngspice_statements(text).statements) {
    if (statement.keyword == ".end") break;
    if (statement.top_level && statement.keyword == ".param") {
      // first_line counts from 0, the lines of NetlistParameter from 1.
      read_assignments(statement.text.substr(statement.keyword.size()), true,
                       statement.first_line + 1, parameters);
    }
  }
  return parameters;
}

// Works in two passes: the first joins continued lines into statements, the second tracks the
// subcircuit depth and takes the parameters statements found at depth 0. Names keep their case and
// the line is passed as 0, not known.
std::vector<NetlistParameter> read_spectre(const std::string& text) {
  std::vector<std::string> statements;
  bool continues = false;
  for (const std::string& raw : split_lines(text)) {
    // Comments go first, so that the test for a trailing backslash looks at the statement text
    // alone.
    std::string line = trim_space(strip_inline_comment(raw, false));
    const bool was_continued = continues;
    continues = !line.empty() && line.back() == '\\';
    if (continues) line = trim_space(line.substr(0, line.size() - 1));
    // Only a line that starts a statement can be a comment by its '*'. On a continued line a
    // leading '*' is kept, as it may be a multiplication in the expression begun above.
    if (!was_continued && (line.empty() || line.front() == '*')) continue;
    // The first line may be skipped as a comment and still end in a backslash; there is then no
    // statement to append to, and back() on the empty vector would be undefined.
    if (was_continued && !statements.empty()) {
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
    // "inline subckt" opens a subcircuit like "subckt"; if it were not counted, its parameters
    // would pass for top-level ones.
    if (keyword == "inline") words >> keyword;
    if (keyword == "subckt") {
      ++subcircuit_depth;
    } else if (keyword == "ends") {
      // A stray "ends" must not take the depth below 0, or the next subcircuit would count as top
      // level.
      if (subcircuit_depth > 0) --subcircuit_depth;
    } else if (keyword == "parameters" && subcircuit_depth == 0) {
      // 10 is the length of "parameters"; what follows is the list of assignments.
      read_assignments(statement.substr(statement.find("parameters") + 10), false, 0, parameters);
    }
  }
  return parameters;
}

// check_case_parameters uses this for non-finite values, which come out as words such as "inf" or
// "nan".
std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace

// The splitter gives offsets into text, so the default is cut from the original and keeps its case
// even where the name is lower-cased.
void add_parameter_assignments(const std::string& text, bool lower_names, std::size_t line,
                               const std::string& file, std::vector<NetlistParameter>& parameters) {
  for (const ParameterAssignment& assignment : split_parameter_assignments(text)) {
    if (assignment.is_function) continue;
    add_parameter(parameters,
                  NetlistParameter{lower_names ? lower_ascii(assignment.name) : assignment.name,
                                   text.substr(assignment.value_begin,
                                               assignment.value_end - assignment.value_begin),
                                   line, 0, file, ""});
  }
}

std::vector<NetlistParameter> read_netlist_parameters(const std::string& netlist_text,
                                                      SimulatorKind kind) {
  try {
    return kind == SimulatorKind::SPECTRE ? read_spectre(netlist_text)
                                          : read_ngspice(netlist_text);
  } catch (const std::exception&) {
    return {};  // only allocation can fail here
  }
}

// "lib/a.cir" gives "lib", "a.cir" gives "." and "/a.cir" gives "/", where cutting at the slash
// would leave an empty folder.
std::string folder_of_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// At folder "lib", the written 'm.inc' in quotes becomes lib/m.inc. An absolute path, one that
// starts with '~' and an empty one come back without the folder.
std::string resolve_include(const std::string& folder, const std::string& written) {
  std::string path = written;
  // The length test keeps a lone quote character from being taken as both ends of a pair.
  if (path.size() >= 2 && (path.front() == '"' || path.front() == '\'') && path.back() == path.front()) {
    path = path.substr(1, path.size() - 2);
  }
  if (path.empty() || path.front() == '/' || path.front() == '~') return path;
  return folder + "/" + path;
}

std::vector<NetlistParameter> read_netlist_file_parameters(const std::string& netlist_path,
                                                           SimulatorKind kind) {
  return reading_parameters(read_netlist_or_throw(netlist_path, kind));
}

std::vector<LibraryLine> read_library_lines(const std::string& netlist_text) {
  std::vector<LibraryLine> lines;
  try {
    for (const NgspiceStatement& statement : read_ngspice_statements(netlist_text).statements) {
      if (statement.keyword == ".end") break;
      if (!statement.top_level || statement.keyword != ".lib") continue;
      std::istringstream words(statement.text);
      std::string keyword, file, section, extra;
      // Exactly three words are accepted: ".lib NAME" with no section, or a line with a fourth
      // word, is passed over.
      if (!(words >> keyword >> file >> section) || (words >> extra)) continue;
      if (file.size() >= 2 && (file.front() == '"' || file.front() == '\'') &&
          file.back() == file.front()) {
        file = file.substr(1, file.size() - 2);
      }
      lines.push_back(LibraryLine{file, section, statement.first_line + 1});
    }
  } catch (const std::exception&) {
    return {};  // only allocation can fail here
  }
  return lines;
}

const LibraryLine* find_library_line(const std::vector<LibraryLine>& lines,
                                     const std::string& file) noexcept {
  const LibraryLine* found = nullptr;
  for (const LibraryLine& line : lines) {
    if (!file.empty()) {
      const std::size_t slash = line.file.rfind('/');
      const std::string base = slash == std::string::npos ? line.file : line.file.substr(slash + 1);
      if (line.file != file && base != file) continue;
    }
    // Several lines of one file are fine and the first is returned. With a/x.lib and b/x.lib both
    // listed, the choice "x.lib" matches two different files, so the answer is nullptr.
    if (found != nullptr && found->file != line.file) return nullptr;  // more than one file
    if (found == nullptr) found = &line;
  }
  return found;
}

std::map<std::string, std::string> refused_case_keys(const std::vector<NetlistParameter>& declared) {
  auto place = [](const std::string& file, std::size_t line) {
    return (file.empty() ? std::string() : file + " ") + "line " + std::to_string(line);
  };
  std::map<std::string, std::string> refused;
  for (const NetlistParameter& parameter : declared) {
    const std::string key = lower_ascii(parameter.name);
    // This test comes first, so a parameter with a reserved name that is also declared twice gets
    // the message about the reserved key.
    if (is_reserved_case_key(key)) {
      refused[key] = "the cases set the key " + key + " (" +
                     (key == kTemperatureKey ? "the circuit temperature"
                      : key == kSeedKey      ? "the seed of the random numbers"
                                             : "a library section") +
                     ") and the netlist declares a parameter " + parameter.name + " at " +
                     place(parameter.file, parameter.line) +
                     ": it is not clear which of the two a case sets; rename the parameter or leave " +
                     key + " out of the cases";
    } else if (parameter.redefined_line != 0) {
      refused[key] = "parameter " + parameter.name + " is declared at " +
                     place(parameter.file, parameter.line) + " and again at " +
                     place(parameter.redefined_file, parameter.redefined_line) +
                     "; the later declaration would decide its value, not the case: remove one of them";
    }
  }
  return refused;
}

// The order decides which message a case with several faults gets: parameter names and values
// first, then library choices, then refused keys.
void check_case(const Case& values, const std::vector<NetlistParameter>& declared,
                const std::vector<LibraryLine>& libraries) {
  check_case_parameters(values, declared);
  const CaseChoices choices = split_case_choices(values);
  for (const LibraryChoice& choice : choices.libraries) {
    if (find_library_line(libraries, choice.file) != nullptr) continue;
    const std::string key = library_choice_key(choice.file, choice.section);
    std::string files;
    for (const LibraryLine& line : libraries) {
      if (files.find(line.file) != std::string::npos) continue;
      if (!files.empty()) files += ", ";
      files += line.file;
    }
    // With no library lines there are no file names to offer, so this case has a message of its
    // own.
    if (libraries.empty()) {
      throw std::invalid_argument(key + ": the netlist has no '.lib FILE SECTION' line");
    }
    throw std::invalid_argument(
        key + (choice.file.empty() ? ": the netlist has .lib lines of several files; choose "
                                     "with lib:NAME=SECTION, NAME one of: "
                                   : ": the netlist has no .lib line of that file; its files: ") +
        files);
  }
  const std::map<std::string, std::string> refused = refused_case_keys(declared);
  for (const auto& [name, value] : values) {
    // Cuts a library key down to its reserved word: "lib=ss" and "lib:x.lib=ss" are both looked up
    // as "lib". A name without ':' or '=' gives npos and is used whole.
    const std::size_t end = name.find_first_of(":=");
    const auto found = refused.find(lower_ascii(name.substr(0, end)));
    if (found != refused.end()) throw std::invalid_argument(found->second);
  }
}

void check_case_parameters(const Case& all_values, const std::vector<NetlistParameter>& declared) {
  // The split takes the reserved keys out, so that temperature, seed and library choices are not
  // reported as unknown parameters.
  const Case parameters = split_case_choices(all_values).parameters;
  for (const auto& [name, value] : parameters) {
    bool known = false;
    for (const NetlistParameter& parameter : declared) known = known || parameter.name == name;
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
