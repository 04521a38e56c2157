#pragma once

// The texts that a case's resume key and its seed are hashed from, and the
// JSON text of its values that the store keeps. The package defines them in
// Python (corvantide_batch.resume.case_key, corvantide_batch.case_keys.case_seed,
// json.dumps); these make the same texts for a long list many times faster,
// so that a batch's first cases start sooner and its commits cost less.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn {

// A double as Python's repr writes it: the shortest digits that read back as
// the same double, in positional form from 1e-4 up to 1e16 and with an
// exponent of at least two digits outside ("1e-05", "0.0001", "1.5",
// "1000000000000000.0", "1e+16", "-0.0", "inf", "nan").
[[nodiscard]] std::string python_float_repr(double value);

// One value of a case: a number, or a text (a library section).
struct CaseTextValue {
  std::string name;
  bool is_text = false;
  double number = 0.0;
  std::string text;
};

// The case's key text: `head`, then one line per value in the order given
// (the names sorted), "name=<repr of the number>" or "name='<text>'"; the
// key is its SHA-256 in hex.
[[nodiscard]] std::string case_key_hex(std::string_view head, const std::vector<CaseTextValue>& sorted);

// The seed texts of a list of cases (each its values with the names sorted):
// "<head><name>=<repr>,...|<occurrence>", where occurrence counts the equal
// cases before it (equal as Python compares them: 0.0 equals -0.0). A text
// value is written as Python's repr writes it, which is "'<text>'" for the
// texts taken here (printable ASCII without quote or backslash).
[[nodiscard]] std::vector<std::string> case_seed_texts(std::string_view head,
                                                       const std::vector<std::vector<CaseTextValue>>& cases);

// Whether case_seed_texts writes the text as Python's repr does.
[[nodiscard]] bool is_plain_text(std::string_view text) noexcept;

// One value of a case as its stored JSON object holds it: a number in
// Python's repr (an integer as its digits), or a text.
struct CaseJsonValue {
  std::string name;
  enum class Kind { NUMBER, INTEGER, TEXT } kind = Kind::NUMBER;
  double number = 0.0;
  long long integer = 0;
  std::string text;
};

// The case's values as one JSON object, in the order given, as Python's
// json.dumps writes it with its default settings ({"a": 1.0, "seed": 7,
// "lib": "tt"}); nullopt when it would write it otherwise (a number that is
// not finite, a name or text that json.dumps escapes: outside printable
// ASCII, a quote or a backslash), so that the caller writes that case itself.
[[nodiscard]] std::optional<std::string> case_json_text(const std::vector<CaseJsonValue>& values);

}  // namespace cvn
