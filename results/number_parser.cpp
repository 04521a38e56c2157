#include "results/number_parser.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace cvn {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The decimal order of magnitude of a well-formed token: d.ddd x 10^order.
// Only its sign matters to the caller, so the exponent saturates.
std::int64_t decimal_order(const char* p, const char* last) noexcept {
  if (*p == '+' || *p == '-') ++p;
  std::int64_t order = 0;
  bool leading = true;  // no non-zero digit seen yet
  std::int64_t integer_digits = 0;
  for (; p != last && is_digit(*p); ++p) {
    if (leading && *p == '0') continue;
    leading = false;
    ++integer_digits;
  }
  if (!leading) {
    order = integer_digits - 1;
  }
  if (p != last && *p == '.') {
    ++p;
    std::int64_t position = 0;
    for (; p != last && is_digit(*p); ++p) {
      ++position;
      if (leading && *p != '0') {
        leading = false;
        order = -position;
      }
    }
  }
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::int64_t exponent = 0;
    for (; p != last && is_digit(*p); ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    order += negative ? -exponent : exponent;
  }
  return order;
}

}  // namespace

const char* parse_number(const char* first, const char* last, double& value) noexcept {
  const char* p = first;
  if (p != last && (*p == '+' || *p == '-')) ++p;
  bool digits = false;
  while (p != last && is_digit(*p)) {
    ++p;
    digits = true;
  }
  if (p != last && *p == '.') {
    ++p;
    while (p != last && is_digit(*p)) {
      ++p;
      digits = true;
    }
  }
  if (!digits) return nullptr;
  if (p != last && (*p == 'e' || *p == 'E')) {
    // The stream takes the e once it has seen a digit, and then fails unless
    // exponent digits follow.
    ++p;
    if (p != last && (*p == '+' || *p == '-')) ++p;
    if (p == last || !is_digit(*p)) return nullptr;
    while (p != last && is_digit(*p)) ++p;
  }
  // The grammar above has fixed the token; from_chars only converts it (it
  // takes no leading plus, and words like inf never reach it).
  const char* const start = (*first == '+') ? first + 1 : first;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(start, p, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is an overflow or an underflow past the smallest
    // subnormal. The stream fails on the first and takes strtod's signed zero
    // for the second.
    if (decimal_order(first, p) > 0) return nullptr;
    v = (*first == '-') ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != p) {
    return nullptr;
  }
  value = v;
  return p;
}

}  // namespace cvn
