/*
 * Reads measurement results out of ngspice's output one line at a time, as a small state machine.
 * A heading opens a section, in which a line is a value, a failure, or a possible reason that is
 * held back. A value hands the held lines back to the caller, while a failure consumes them.
 * Values and failures share lower-case names, and the latest report of a name wins. Call clear()
 * before a case and end() after it, or held lines are never released.
 */
#include "workers/ngspice/measure_output.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "netlist/ngspice_statements.h"

namespace cvn::worker {
namespace {

// The lines of reason ngspice may print for one failed measure.
constexpr std::size_t kMostReasonLines = 3;
// ngspice prints a measure's name left-aligned in this many columns, then '='.
constexpr std::size_t kNameColumns = 20;

// The cast matters: isspace is undefined for a negative char, such as a UTF-8 byte.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The words are views into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > begin) words.push_back(text.substr(begin, at - begin));
  }
  return words;
}

// "name<blanks>= value ...", with '=' in ngspice's column: the name and value.
bool read_value_line(std::string_view text, std::string* name, double* value) {
  const std::size_t equals = text.find('=');
  // text is trimmed, so the column counts from the name: "x = 1e0" has '=' at 2 and is rejected. A
  // longer name may push '=' further right.
  if (equals == std::string_view::npos || equals < kNameColumns) return false;
  const std::string_view bare = trimmed(text.substr(0, equals));
  if (bare.empty() || words_of(bare).size() != 1) return false;
  const std::vector<std::string_view> rest = words_of(text.substr(equals + 1));
  if (rest.empty()) return false;
  const std::string number(rest.front());
  // ngspice prints a measure's value as %e: an echo of "name = 1" after a
  // measurement section is no measure.
  if (number.find_first_of("eE") == std::string::npos) return false;
  char* end = nullptr;
  const double parsed = std::strtod(number.c_str(), &end);
  // The whole word must parse, and "1e999" overflows to infinity and is rejected.
  if (end != number.c_str() + number.size() || !std::isfinite(parsed)) return false;
  *name = std::string(bare);
  *value = parsed;
  return true;
}

}  // namespace

void MeasureOutput::clear() {
  in_section_ = false;
  held_.clear();
  reason_.clear();
  values_.clear();
  missing_.clear();
}

void MeasureOutput::end(std::vector<std::string>* released) {
  for (std::string& held : held_) released->push_back(std::move(held));
  held_.clear();
  reason_.clear();
  in_section_ = false;
}

bool MeasureOutput::line(std::string_view raw, std::vector<std::string>* released) {
  const std::string_view text = trimmed(raw);
  auto release = [this, released]() {
    for (std::string& held : held_) released->push_back(std::move(held));
    held_.clear();
    reason_.clear();
  };
  if (text.rfind("Measurements for ", 0) == 0) {
    release();
    in_section_ = true;
    return true;
  }
  if (!in_section_) return false;
  std::string name;
  double value = 0.0;
  if (read_value_line(text, &name, &value)) {
    name = cvn::lower_ascii(std::move(name));
    values_[name] = value;
    missing_.erase(name);
    release();
    return true;
  }
  const std::vector<std::string_view> words = words_of(text);
  const std::string keyword = words.empty() ? std::string() : cvn::lower_ascii(std::string(words.front()));
  if ((keyword == ".meas" || keyword == ".measure") && words.size() >= 3 &&
      text.size() >= 7 && text.substr(text.size() - 7) == "failed!") {
    const std::string failed = cvn::lower_ascii(std::string(words[2]));
    missing_[failed] = reason_.empty() ? std::string("failed") : reason_;
    values_.erase(failed);
    // Dropped, not released: the caller must not take a failed measure's reason for an error line.
    held_.clear();
    reason_.clear();
    return true;
  }
  if (text.empty()) return true;
  // A fourth unmatched line ends the section. The three held come out through released, and false
  // leaves this one to the caller.
  if (held_.size() >= kMostReasonLines || text.rfind("Doing analysis", 0) == 0) {
    in_section_ = false;
    release();
    return false;
  }
  held_.emplace_back(raw);
  // A reason, as "Error: measure  fhi  when(WHEN) : out of interval" or
  // just "out of interval": its last part.
  std::string_view reason = text;
  // The blanks around the colon keep "Error:" from matching. With several held lines, the last one
  // gives the reason.
  const std::size_t colon = reason.rfind(" : ");
  if (colon != std::string_view::npos) reason = trimmed(reason.substr(colon + 3));
  reason_ = std::string(reason);
  return true;
}

}  // namespace cvn::worker
