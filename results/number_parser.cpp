#include "results/number_parser.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace cvn {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
  // One pass checks the grammar and gathers the digits into an integer; the
  // common case is then converted exactly without from_chars (below). More
  // than 19 digits may wrap the integer: such tokens go to from_chars.
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '+' || *p == '-')) ++p;
  std::uint64_t mantissa = 0;
  const char* const integer_begin = p;
  for (; p != last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  std::int64_t digit_count = p - integer_begin;
  std::int64_t exponent = 0;  // decimal exponent of mantissa's last digit
  if (p != last && *p == '.') {
    ++p;
    const char* const fraction_begin = p;
    for (; p != last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    exponent = fraction_begin - p;
    digit_count -= exponent;
  }
  const bool digits = digit_count > 0;
  const bool exact = digit_count <= 19;
  if (!digits) return nullptr;
  if (p != last && (*p == 'e' || *p == 'E')) {
    // The stream takes the e once it has seen a digit, and then fails unless
    // exponent digits follow.
    ++p;
    bool negative_exponent = false;
    if (p != last && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == last || !is_digit(*p)) return nullptr;
    std::int64_t written = 0;
    for (; p != last && is_digit(*p); ++p) {
      if (written < 100'000'000) written = written * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -written : written;
  }
  if (mantissa == 0 && exact) {
    value = negative ? -0.0 : 0.0;
    return p;
  }
  // Clinger's fast path: an integer below 2^53 and a power of ten up to
  // 10^22 are both exact doubles, so one multiplication or division rounds
  // correctly, to the same double as strtod.
  if (exact && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    double v = static_cast<double>(mantissa);
    v = exponent < 0 ? v / exact_powers[-exponent] : v * exact_powers[exponent];
    value = negative ? -v : v;
    return p;
  }
  // from_chars takes no leading plus; the grammar above has fixed the token.
  const char* const start = (*first == '+') ? first + 1 : first;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(start, p, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is an overflow or an underflow past the smallest
    // subnormal. The stream fails on the first and takes strtod's signed zero
    // for the second.
    if (decimal_order(first, p) > 0) return nullptr;
    v = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != p) {
    return nullptr;
  }
  value = v;
  return p;
}

}  // namespace cvn
