#pragma once

// An ngspice netlist as statements: the title line, then one statement per
// logical line (comment lines dropped, '+' continuation lines joined), each
// marked with whether it lies at the top level. Both the parameter check on
// the host and the ngspice worker, which rewrites the parameter values of
// each case, read netlists through this, so they agree on what a top-level
// parameter is. No I/O, no exceptions beyond allocation.

#include <cstddef>
#include <string>
#include <vector>

namespace cvn {

struct NgspiceStatement {
  std::string text;     // the joined statement, inline comments cut, trimmed
  std::string keyword;  // its first word, lower-cased (".param", ".ac", "r1")
  // Outside .subckt ... .ends, .control ... .endc and ".lib name" ... .endl.
  bool top_level = true;
  bool in_control = false;  // inside .control ... .endc (the .control and .endc lines included)
  // Its physical lines in the text, 0-based, the title being line 0: the
  // first line and the last of its '+' continuations (comment lines between
  // them included).
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

struct NgspiceNetlist {
  std::string title;  // the first line, which ngspice never reads as a statement
  std::vector<NgspiceStatement> statements;
};

// Reads the text. Comment lines start with '*'; inline comments with " $",
// ';' or "//" outside quotes.
// An included file has no title: with first_line_is_title false its first
// line is read as a statement too (and title stays empty).
[[nodiscard]] NgspiceNetlist read_ngspice_statements(const std::string& netlist_text,
                                                     bool first_line_is_title = true);

// One "name=value" of a parameter statement's text; positions index that text.
struct ParameterAssignment {
  std::string name;  // as written
  std::size_t name_begin = 0;
  std::size_t value_begin = 0;  // first character of the trimmed value
  std::size_t value_end = 0;    // one past its last (a trailing comma excluded)
  bool is_function = false;     // "f(x)=...": a function definition, not a parameter
};

// Splits "a=1 b = {2*a}, c='x + y'": an '=' outside braces, brackets,
// parentheses and quotes (and not part of ==, <=, >=, !=) ends a name; the
// value runs to the next name.
[[nodiscard]] std::vector<ParameterAssignment> split_parameter_assignments(const std::string& text);

// Lower-case copy (ASCII), as ngspice folds names.
[[nodiscard]] std::string lower_ascii(std::string text);

// Copy without the ASCII white space at either end.
[[nodiscard]] std::string trim_space(const std::string& text);

// The line up to an inline comment outside quotes: "//" always, and with
// dollar_comments also ';' anywhere and a '$' at the line's start or after
// white space (ngspice reads them so; Spectre netlists have neither). In a
// control section (in_control) a '$' starts a comment only when white space
// or the line's end follows it: `$inputdir` is a variable there.
[[nodiscard]] std::string strip_inline_comment(const std::string& line, bool dollar_comments,
                                               bool in_control = false);

}  // namespace cvn
