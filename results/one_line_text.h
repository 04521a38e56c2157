#pragma once

// Messages of the result readers stay on one line whatever a damaged file
// holds.

#include <string>

namespace cvn {

// text with its control characters written as \n, \r, \t or \xNN: a name
// from a damaged file quoted in a message keeps the message on one line.
[[nodiscard]] inline std::string one_line(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xfU];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace cvn
