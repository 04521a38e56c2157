/*
 * Builds the exact texts that stand for a case: the text hashed into its key, its JSON object and
 * its seed text. All three write floating-point numbers through python_float_repr, so a change
 * there alters keys, seeds and stored JSON together. Key and seed texts also share append_value,
 * which quotes a text without escaping it; is_plain_text tells which texts may be passed that way.
 * The JSON writer does its own check and gives up on a case it cannot write. No state is kept
 * between calls.
 */
#include "core/case_texts.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/sha256.h"

namespace cvn {

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the value, as "d.ddde+XX": the same
  // digits as Python's, which chooses only where the point goes.
  char buffer[64];
  // The shortest scientific form of a double has at most 24 characters, so the buffer cannot run
  // out.
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) at = 1;
  std::string digits;
  while (at < text.size() && text[at] != 'e') {
    if (text[at] != '.') digits.push_back(text[at]);
    ++at;
  }
  // Skips the 'e'; atoi takes the sign and leading zeros, so "e-05" gives -5.
  const int exponent = std::atoi(std::string(text.substr(at + 1)).c_str());
  const int point = exponent + 1;  // value = 0.<digits> x 10^point
  const int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // 1e-05 has point -4 and takes the exponent form, while 0.0001 has point -3 and stays
  // positional; 1e+16 has point 17, 1e15 has 16.
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const int magnitude = std::abs(shown);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    // For 0.0001 the digits are "1" and point is -3: three zeros, then the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // For 1000.0 the digits are "1" and point is 4, so three zeros are added. Zero comes here too,
    // as digit "0" with point 1.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    // For 12.5 the digits "125" are split at point 2.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

namespace {

// "name=<repr>" or "name='<text>'", as both texts write a value.
void append_value(std::string& text, const CaseTextValue& value) {
  text += value.name;
  text += '=';
  if (value.is_text) {
    text += '\'';
    text += value.text;
    text += '\'';
  } else {
    text += python_float_repr(value.number);
  }
}

}  // namespace

std::string case_key_hex(std::string_view head, const std::vector<CaseTextValue>& sorted) {
  // The line break goes before each value, so head is passed without one at its end. The order is
  // not changed here, and another order gives another key.
  std::string text(head);
  for (const CaseTextValue& value : sorted) {
    text += '\n';
    append_value(text, value);
  }
  Sha256 digest;
  digest.update(text);
  return digest.hex_digest();
}

// A double quote passes, since Python's repr still puts single quotes around such a text.
bool is_plain_text(std::string_view text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '\'' || c == '\\') return false;
  }
  return true;
}

namespace {

// A name or text that json.dumps writes between quotes as it is.
bool is_plain_json_text(std::string_view text) noexcept {
  // Here the single quote passes and the double quote does not, the reverse of is_plain_text.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> case_json_text(const std::vector<CaseJsonValue>& values) {
  std::string text = "{";
  bool first = true;
  for (const CaseJsonValue& value : values) {
    if (!is_plain_json_text(value.name)) return std::nullopt;
    if (!first) text += ", ";
    first = false;
    text += '"';
    text += value.name;
    text += "\": ";
    switch (value.kind) {
      case CaseJsonValue::Kind::NUMBER:
        if (!std::isfinite(value.number)) return std::nullopt;  // json.dumps writes NaN, Infinity
        text += python_float_repr(value.number);
        break;
      case CaseJsonValue::Kind::INTEGER:
        text += std::to_string(value.integer);
        break;
      case CaseJsonValue::Kind::TEXT:
        if (!is_plain_json_text(value.text)) return std::nullopt;
        text += '"';
        text += value.text;
        text += '"';
        break;
    }
  }
  text += '}';
  return text;
}

std::vector<std::string> case_seed_texts(std::string_view head,
                                         const std::vector<std::vector<CaseTextValue>>& cases) {
  std::vector<std::string> texts;
  texts.reserve(cases.size());
  std::unordered_map<std::string, int> seen;
  std::string identity;
  for (const std::vector<CaseTextValue>& values : cases) {
    std::string text(head);
    identity.clear();
    bool first = true;
    for (const CaseTextValue& value : values) {
      if (!first) text += ',';
      first = false;
      append_value(text, value);
      identity += value.name;
      // The separators and the 's' or 'f' tag keep the text "1" apart from the number 1.0 under
      // the same name.
      identity += '\0';
      if (value.is_text) {
        identity += 's';
        identity += value.text;
      } else {
        // Folds -0.0 into 0.0 for counting only; the seed text itself still says "-0.0".
        const double canonical = value.number == 0.0 ? 0.0 : value.number;
        char bits[sizeof canonical];
        std::memcpy(bits, &canonical, sizeof canonical);
        identity += 'f';
        identity.append(bits, sizeof bits);
      }
      identity += '\x01';
    }
    // A new identity starts at 0, so three equal cases end in "|0", "|1" and "|2". The order of
    // the cases therefore decides which of them gets which seed text.
    const int occurrence = seen[identity]++;
    text += '|';
    text += std::to_string(occurrence);
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace cvn
