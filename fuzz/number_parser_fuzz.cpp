// The number parser against the stream it imitates: formatted extraction of
// a double in the classic locale, without skipping white space.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "fuzz_files.h"
#include "results/number_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  double value = -42.0;
  const char* end = cvn::parse_number(text.data(), text.data() + text.size(), value);

  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in.unsetf(std::ios::skipws);
  double expected = 0.0;
  in >> expected;
  cvn::fuzz::check((end != nullptr) == !in.fail());
  if (end == nullptr) {
    cvn::fuzz::check(value == -42.0);
    return 0;
  }
  const auto used = in.eof() ? text.size() : static_cast<std::size_t>(in.tellg());
  cvn::fuzz::check(static_cast<std::size_t>(end - text.data()) == used);
  cvn::fuzz::check(std::memcmp(&value, &expected, sizeof value) == 0);
  return 0;
}
