#include "results/psf_value_line.h"

#include "results/number_parser.h"

namespace cvn::parse {

std::string_view trim_psf_line(std::string_view line) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t first = 0;
  std::size_t last = line.size();
  while (first < last && blank(line[first])) ++first;
  while (last > first && blank(line[last - 1])) --last;
  return line.substr(first, last - first);
}

// The reads follow formatted stream extraction item by item: every read
// skips white space first, and a read that finds nothing fails the line.
bool parse_psf_value_text(std::string_view text, PsfValueView& entry) noexcept {
  const char* p = text.data();
  const char* const last = p + text.size();
  p = skip_stream_space(p, last);
  if (p == last) return false;
  if (*p == '"') {
    // A quoted type word: drop its first blank-free piece, then read the number.
    p = skip_stream_space(p + 1, last);
    if (p == last) return false;
    while (p != last && !is_stream_space(*p)) ++p;
    p = skip_stream_space(p, last);
    return parse_number(p, last, entry.real) != nullptr;
  }
  if (*p == '(') {
    p = parse_number(skip_stream_space(p + 1, last), last, entry.real);
    if (p == nullptr) return false;
    p = parse_number(skip_stream_space(p, last), last, entry.imag);
    if (p == nullptr) return false;
    // One more character, the closing parenthesis, must follow; which one it is does not matter.
    if (skip_stream_space(p, last) == last) return false;
    entry.is_complex = true;
    return true;
  }
  return parse_number(p, last, entry.real) != nullptr;
}

bool parse_psf_value_line(std::string_view line, PsfValueView& entry) noexcept {
  if (line.empty() || line.front() != '"') return false;
  const std::size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return false;
  entry.name = line.substr(1, close - 1);
  return parse_psf_value_text(line.substr(close + 1), entry);
}

bool parse_psf_value_line(std::string_view line, PsfValueEntry& entry) {
  PsfValueView view{{}, entry.real, entry.imag, entry.is_complex};
  const bool valid = parse_psf_value_line(line, view);
  entry.name.assign(view.name);
  entry.real = view.real;
  entry.imag = view.imag;
  entry.is_complex = view.is_complex;
  return valid;
}

}  // namespace cvn::parse
