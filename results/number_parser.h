#pragma once

// The one number reader of the result parsers. It accepts exactly the texts
// that formatted extraction of a double from a classic-locale stream accepts,
// at the same speed as std::from_chars.

namespace cvn {

// True for the characters a classic-locale stream skips as white space:
// space, tab, line feed, vertical tab, form feed and carriage return.
[[nodiscard]] constexpr bool is_stream_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Skips stream white space from first; returns the first other position or last.
[[nodiscard]] constexpr const char* skip_stream_space(const char* first, const char* last) noexcept {
  while (first != last && is_stream_space(*first)) ++first;
  return first;
}

// Reads one double that starts at first (no white space is skipped) and
// returns the position just past it, or nullptr when there is no number there.
// On nullptr, value is left unchanged.
//
// Accepted, as a classic-locale stream takes them:
//   [+|-] digits [. [digits]] [(e|E) [+|-] digits]
//   [+|-] . digits [(e|E) [+|-] digits]
// for example 1, -1.5e-3, 778810., .5, +2E+06, 007.
// The longest text of that shape is taken, as the stream does: "0x10" reads 0
// and stops at x, "1.5.3" reads 1.5 and stops at the second point.
// Rejected: nan, inf and any other word, hexadecimal floats (beyond their
// leading 0), a bare sign or point, an exponent without digits ("1e", "1e+";
// the stream takes the e and then fails), and a magnitude above the largest
// double. A magnitude below the smallest subnormal reads as a zero of its sign.
[[nodiscard]] const char* parse_number(const char* first, const char* last, double& value) noexcept;

}  // namespace cvn
