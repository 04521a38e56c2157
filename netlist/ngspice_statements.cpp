/*
 * Splits netlist text into statements that know their lines and whether they stand at the top
 * level, and finds the name=value pairs inside a statement. Reading takes two passes: the first
 * strips comments and joins '+' lines, the second follows control sections, subcircuits and
 * library sections over the joined statements. The split into assignments works on text alone and
 * reports offsets into it, so its results hold only for the exact string passed in.
 */
#include "netlist/ngspice_statements.h"

#include <cctype>
#include <sstream>

namespace cvn {
namespace {

// The cast matters: std::isspace is undefined for a negative char, which bytes of UTF-8 text can
// be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string first_word(const std::string& line) {
  std::size_t end = 0;
  while (end < line.size() && !is_space(line[end])) ++end;
  return line.substr(0, end);
}

std::size_t word_count(const std::string& line) {
  std::istringstream stream(line);
  std::string word;
  std::size_t count = 0;
  while (stream >> word) ++count;
  return count;
}

}  // namespace

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim_space(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Returns the line up to its first comment mark outside quotes. With dollar_comments off only "//"
// counts. A '$' must follow a space or start the line, so "a$b" stays whole; in a control section
// a space or the line's end must follow it too, so "echo $x" keeps its variable.
std::string strip_inline_comment(const std::string& line, bool dollar_comments, bool in_control) {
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
    } else if (dollar_comments && c == '$' && (i == 0 || is_space(line[i - 1])) &&
               (!in_control || i + 1 == line.size() || is_space(line[i + 1]))) {
      return line.substr(0, i);
    } else if (dollar_comments && c == ';') {
      return line.substr(0, i);
    }
  }
  return line;
}

NgspiceNetlist read_ngspice_statements(const std::string& netlist_text, bool first_line_is_title) {
  NgspiceNetlist netlist;
  std::istringstream stream(netlist_text);
  std::string line;
  bool first = first_line_is_title;
  struct Joined {
    std::string text;
    std::size_t first_line;
    std::size_t last_line;
  };
  std::vector<Joined> joined;
  std::size_t line_number = 0;
  bool control_lines = false;  // between .control and .endc, for the '$' rule
  for (; std::getline(stream, line); ++line_number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      netlist.title = line;
      first = false;
      continue;
    }
    // Comments go before joining; otherwise one at the end of a line would swallow the '+' lines
    // after it.
    const std::string statement = trim_space(strip_inline_comment(line, true, control_lines));
    const std::string opening = lower_ascii(first_word(statement));
    if (opening == ".control") control_lines = true;
    if (opening == ".endc") control_lines = false;
    if (statement.empty() || statement.front() == '*') continue;
    // Skipped blank and comment lines do not break a continuation. A '+' line with no statement
    // before it is dropped.
    if (statement.front() == '+') {
      if (!joined.empty()) {
        // Appended piecewise: g++ 12 at -O3 warns (-Wrestrict) on " " + string here.
        joined.back().text.append(1, ' ').append(trim_space(statement.substr(1)));
        joined.back().last_line = line_number;
      }
      continue;
    }
    joined.push_back(Joined{statement, line_number, line_number});
  }

  int subcircuit_depth = 0;
  bool in_control = false;
  bool in_library_section = false;
  for (Joined& one : joined) {
    NgspiceStatement statement;
    // Taken before the text is moved out on the next line.
    statement.keyword = lower_ascii(first_word(one.text));
    statement.text = std::move(one.text);
    statement.first_line = one.first_line;
    statement.last_line = one.last_line;
    const std::string& keyword = statement.keyword;
    if (keyword == ".control") in_control = true;
    // Set before ".endc" clears the flag, so both ".control" and ".endc" count as inside their
    // section.
    statement.in_control = in_control;
    if (in_control) {
      statement.top_level = false;
      if (keyword == ".endc") in_control = false;
    } else if (keyword == ".subckt") {
      ++subcircuit_depth;
      statement.top_level = false;
    } else if (keyword == ".ends") {
      // Held at zero, so a stray ".ends" cannot make later top-level statements look nested.
      if (subcircuit_depth > 0) --subcircuit_depth;
      // Two words open a section; ".lib FILE SECTION" has three and falls through to the last
      // branch as an ordinary statement.
      statement.top_level = false;
    } else if (keyword == ".lib" && word_count(statement.text) == 2) {
      in_library_section = true;  // ".lib name" opens a section used only where it is included
      statement.top_level = false;
    } else if (keyword == ".endl") {
      in_library_section = false;
      statement.top_level = false;
    } else {
      statement.top_level = subcircuit_depth == 0 && !in_library_section;
    }
    netlist.statements.push_back(std::move(statement));
  }
  return netlist;
}

// Finds each '=' outside quotes and brackets, then walks back to the name. In "f(x)=2*x b=3" the
// '=' at 4 gives the function f, the one at 10 gives b, and f's value is trimmed to offsets 5 to
// 8, "2*x".
std::vector<ParameterAssignment> split_parameter_assignments(const std::string& text) {
  std::vector<ParameterAssignment> found;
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
    } else if (c == '=' && depth == 0) {
      // Looks both ways, so that neither '=' of "==" is taken for an assignment.
      const bool compound = (i + 1 < text.size() && text[i + 1] == '=') ||
                            (i > 0 && (text[i - 1] == '<' || text[i - 1] == '>' ||
                                       text[i - 1] == '!' || text[i - 1] == '='));
      if (compound) continue;
      std::size_t end = i;
      while (end > 0 && is_space(text[end - 1])) --end;
      bool is_function = false;
      if (end > 0 && text[end - 1] == ')') {
        // "f(x)=" closes its argument list just before the '='.
        const std::size_t open = text.rfind('(', end - 1);
        // Not an argument list of an earlier assignment's value ("a=f(x) g,y)=1").
        if (open == std::string::npos || (!found.empty() && open < found.back().value_begin)) continue;
        is_function = true;
        end = open;
        while (end > 0 && is_space(text[end - 1])) --end;
      }
      std::size_t begin = end;
      while (begin > 0 && is_name_char(text[begin - 1])) --begin;
      if (begin == end) continue;
      ParameterAssignment assignment;
      assignment.name = text.substr(begin, end - begin);
      assignment.name_begin = begin;
      assignment.value_begin = i + 1;
      assignment.is_function = is_function;
      found.push_back(std::move(assignment));
    }
  }
  // A value's end is known only once the next name is found, hence this second loop. In "a=1, b=2"
  // the first value runs up to b and loses its space and comma; "a= b=2" leaves a with an empty
  // range.
  for (std::size_t k = 0; k < found.size(); ++k) {
    std::size_t begin = found[k].value_begin;
    std::size_t end = k + 1 < found.size() ? found[k + 1].name_begin : text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && (is_space(text[end - 1]) || text[end - 1] == ',')) --end;
    found[k].value_begin = begin;
    found[k].value_end = end;
  }
  return found;
}

}  // namespace cvn
