#include "sessions/netlist_parameters.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace cvn {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream stream(text);
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The first blank-separated word of a line.
std::string first_word(const std::string& line) {
  std::size_t begin = 0;
  while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(begin, end - begin);
}

std::size_t word_count(const std::string& line) {
  std::istringstream stream(line);
  std::string word;
  std::size_t count = 0;
  while (stream >> word) ++count;
  return count;
}

// Cuts an inline comment that starts at depth 0 outside quotes.
std::string strip_inline_comment(const std::string& line, bool dollar_comments) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      return line.substr(0, i);
    } else if (dollar_comments && c == '$' &&
               (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
      return line.substr(0, i);
    }
  }
  return line;
}

void add_parameter(std::vector<NetlistParameter>& parameters, NetlistParameter parameter) {
  for (NetlistParameter& known : parameters) {
    if (known.name == parameter.name) {
      known.default_text = std::move(parameter.default_text);
      return;
    }
  }
  parameters.push_back(std::move(parameter));
}

// Splits "a=1 b = {2*a}, c='x + y'" into assignments. An '=' at depth 0
// outside quotes (and not part of ==, <=, >=, !=) ends a name; the value runs
// to the name of the next assignment.
void read_assignments(const std::string& text, bool lower_names,
                      std::vector<NetlistParameter>& parameters) {
  struct Assignment {
    std::size_t name_begin;
    std::size_t value_begin;
    std::string name;
    bool is_function;
  };
  std::vector<Assignment> found;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == ']') {
      if (depth > 0) --depth;
      // "f(x)=" closes its argument list just before the '='.
    } else if (c == '=' && depth == 0) {
      const bool compound = (i + 1 < text.size() && text[i + 1] == '=') ||
                            (i > 0 && (text[i - 1] == '<' || text[i - 1] == '>' ||
                                       text[i - 1] == '!' || text[i - 1] == '='));
      if (compound) continue;
      std::size_t end = i;
      while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
      bool is_function = false;
      if (end > 0 && text[end - 1] == ')') {
        const std::size_t open = text.rfind('(', end - 1);
        if (open == std::string::npos) continue;
        is_function = true;
        end = open;
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
      }
      std::size_t begin = end;
      while (begin > 0 && is_name_char(text[begin - 1])) --begin;
      if (begin == end) continue;
      found.push_back(Assignment{begin, i + 1, text.substr(begin, end - begin), is_function});
    }
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    const std::size_t value_end = k + 1 < found.size() ? found[k + 1].name_begin : text.size();
    std::string value = trim(text.substr(found[k].value_begin, value_end - found[k].value_begin));
    while (!value.empty() && value.back() == ',') value = trim(value.substr(0, value.size() - 1));
    if (found[k].is_function) continue;
    add_parameter(parameters,
                  NetlistParameter{lower_names ? lower(found[k].name) : found[k].name, value});
  }
}

std::vector<NetlistParameter> read_ngspice(const std::string& text) {
  // Joined statements: comments and blank lines dropped, '+' lines appended.
  std::vector<std::string> statements;
  const std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {  // line 0 is the title
    const std::string line = trim(strip_inline_comment(lines[i], true));
    if (line.empty() || line.front() == '*') continue;
    if (line.front() == '+') {
      if (!statements.empty()) statements.back() += " " + line.substr(1);
      continue;
    }
    statements.push_back(line);
  }

  std::vector<NetlistParameter> parameters;
  int subcircuit_depth = 0;
  bool in_control = false;
  bool in_library_section = false;
  for (const std::string& statement : statements) {
    const std::string keyword = lower(first_word(statement));
    if (in_control) {
      if (keyword == ".endc") in_control = false;
      continue;
    }
    if (keyword == ".control") {
      in_control = true;
    } else if (keyword == ".subckt") {
      ++subcircuit_depth;
    } else if (keyword == ".ends") {
      if (subcircuit_depth > 0) --subcircuit_depth;
    } else if (keyword == ".lib" && word_count(statement) == 2) {
      in_library_section = true;  // ".lib name" opens a section used only when included
    } else if (keyword == ".endl") {
      in_library_section = false;
    } else if (keyword == ".param" && subcircuit_depth == 0 && !in_library_section) {
      read_assignments(statement.substr(statement.find_first_not_of(" \t") + keyword.size()),
                       true, parameters);
    }
  }
  return parameters;
}

std::vector<NetlistParameter> read_spectre(const std::string& text) {
  std::vector<std::string> statements;
  bool continues = false;
  for (const std::string& raw : split_lines(text)) {
    std::string line = trim(strip_inline_comment(raw, false));
    const bool was_continued = continues;
    continues = !line.empty() && line.back() == '\\';
    if (continues) line = trim(line.substr(0, line.size() - 1));
    if (!was_continued && (line.empty() || line.front() == '*')) continue;
    if (was_continued && !statements.empty()) {
      statements.back() += " " + line;
    } else {
      statements.push_back(line);
    }
  }

  std::vector<NetlistParameter> parameters;
  int subcircuit_depth = 0;
  for (const std::string& statement : statements) {
    std::string keyword = first_word(statement);
    if (keyword == "inline") keyword = first_word(statement.substr(statement.find("inline") + 6));
    if (keyword == "subckt") {
      ++subcircuit_depth;
    } else if (keyword == "ends") {
      if (subcircuit_depth > 0) --subcircuit_depth;
    } else if (keyword == "parameters" && subcircuit_depth == 0) {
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
