#pragma once

// One line of the VALUE section of a PSF ASCII file: a quoted name and its
// value, in one of three forms:
//   "name" "type" 1.5        a quoted type word, then a real number
//   "name" (0.5 -0.1)        a complex value: real and imaginary part
//   "name" 1.5               a real number
// Numbers are read as a classic-locale stream reads a double (see
// number_parser.h); anything after the value is ignored.

#include <string>
#include <string_view>

namespace cvn::parse {

struct PsfValueEntry {
  std::string name;         // the text between the first two quotes, unchanged
  double real = 0.0;        // the value, or its real part
  double imag = 0.0;        // the imaginary part when is_complex
  bool is_complex = false;  // written in the parenthesised form
};

// The same entry with its name as a view into the parsed line, for the
// readers' loops, which must not copy each name.
struct PsfValueView {
  std::string_view name;
  double real = 0.0;
  double imag = 0.0;
  bool is_complex = false;
};

// Parses one trimmed line. Returns false when it is not a value line; the
// entry's fields are then unspecified, so the caller resets it before each line.
[[nodiscard]] bool parse_psf_value_line(std::string_view line, PsfValueEntry& entry);
[[nodiscard]] bool parse_psf_value_line(std::string_view line, PsfValueView& entry) noexcept;

// Parses the value part alone (what follows the name on a value line), as the
// unnamed rows of a trace group are written. The name is left alone.
[[nodiscard]] bool parse_psf_value_text(std::string_view text, PsfValueView& entry) noexcept;

// Removes spaces, tabs and carriage returns from both ends.
[[nodiscard]] std::string_view trim_psf_line(std::string_view line) noexcept;

}  // namespace cvn::parse
