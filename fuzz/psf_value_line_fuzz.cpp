// The value-line parser against a plain reading of the same line with a
// classic-locale string stream, item by item.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "fuzz_files.h"
#include "results/psf_value_line.h"

namespace {

// Serves as the reference reading; false means the line is malformed, and entry may then be partly
// filled.
bool stream_parse(const std::string& line, cvn::parse::PsfValueEntry& entry) {
  if (line.empty() || line[0] != '"') return false;
  const auto close = line.find('"', 1);
  if (close == std::string::npos) return false;
  // For the line "out" 1.5, with its quotes, close is 4 and the name is the 3 characters from
  // index 1.
  entry.name = line.substr(1, close - 1);
  std::istringstream in(line.substr(close + 1));
  in.imbue(std::locale::classic());
  in >> std::ws;
  const int c = in.peek();
  if (c == '"') {
    in.get();
    // Extraction stops at white space, so the type takes its closing quote along, and a number
    // glued to that quote is not seen as a value.
    std::string type;
    in >> type >> entry.real;
  } else if (c == '(') {
    in.get();
    // Reading one more character makes a pair that is cut off after its second number fail.
    char closing = 0;
    in >> entry.real >> entry.imag >> closing;
    entry.is_complex = true;
  } else {
    in >> entry.real;
  }
  return !in.fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  cvn::parse::PsfValueEntry entry;
  const bool valid = cvn::parse::parse_psf_value_line(line, entry);
  cvn::parse::PsfValueView view;
  // Both overloads must agree on validity, not just with the stream.
  cvn::fuzz::check(cvn::parse::parse_psf_value_line(line, view) == valid);
  cvn::parse::PsfValueEntry expected;
  cvn::fuzz::check(stream_parse(line, expected) == valid);
  (void)cvn::parse::trim_psf_line(line);
  if (!valid) return 0;
  cvn::fuzz::check(entry.name == expected.name && view.name == expected.name);
  // Comparing bytes tells -0.0 from 0.0 and lets identical NaNs match, which == would not.
  cvn::fuzz::check(std::memcmp(&entry.real, &expected.real, sizeof(double)) == 0);
  cvn::fuzz::check(entry.is_complex == expected.is_complex);
  if (entry.is_complex) cvn::fuzz::check(std::memcmp(&entry.imag, &expected.imag, sizeof(double)) == 0);
  return 0;
}
