/*
 * Tests parse_number against two references: a table of expected results and a classic-locale
 * input stream reading the same text. The parser takes a begin and an end pointer, and returns the
 * position after the number, or null when no number can be read. Table rows must agree with both
 * references, while the very long texts are checked against the stream alone. A further test makes
 * sure that characters past the given end have no influence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include "results/number_parser.h"

namespace cvn {
namespace {

struct Case {
  const char* text;
  bool ok;
  double value;       // when ok
  std::size_t used;   // characters taken, when ok
};

// What a classic-locale stream makes of the same text: value and the
// characters it took, or failure.
bool stream_reads(const std::string& text, double& value, std::size_t& used) {
  std::istringstream in(text);
  // Fixes the decimal point as '.' with no digit grouping, whatever the global locale is, so "3,5"
  // stops after the 3.
  in.imbue(std::locale::classic());
  // Without this the stream would skip leading blanks and accept " 1", which the parser must
  // reject.
  in.unsetf(std::ios::skipws);
  in >> value;
  // A failed extraction may still have written to value, for example the largest double on
  // overflow, so callers may use value and used only after true.
  if (in.fail()) return false;
  // Once the end of the text is reached, tellg reports -1 instead of a position, so the length of
  // the text is used.
  used = in.eof() ? text.size() : static_cast<std::size_t>(in.tellg());
  return true;
}

TEST(NumberParser, AcceptsWhatAClassicStreamAccepts) {
  const double max = std::numeric_limits<double>::max();
  // Overflow and underflow differ: 1e400 is rejected, but 1e-400 is accepted as zero and keeps its
  // sign. An exponent mark without digits rejects the whole text, so "1e" is not read as 1.
  // 9007199254740993 lies halfway between two doubles and rounds to the even one,
  // 9007199254740992.
  const Case cases[] = {
      {"1", true, 1.0, 1},
      {"-1.5e-3", true, -1.5e-3, 7},
      {"778810.", true, 778810.0, 7},
      {"+2E+06", true, 2e6, 6},
      {".5", true, 0.5, 2},
      {"-.5e1", true, -5.0, 5},
      {"1.e2", true, 100.0, 4},
      {"007", true, 7.0, 3},
      {"-0", true, -0.0, 2},
      {"1.000000000000000e+00", true, 1.0, 21},
      {"1.7976931348623157e308", true, max, 22},
      {"4.9e-324", true, 4.9e-324, 8},
      {"1e-400", true, 0.0, 6},
      {"-1e-400", true, -0.0, 7},
      {"0e99999", true, 0.0, 7},
      // Around the exact short-decimal conversion: 2^53 + 1, more than 19
      // digits, powers of ten beyond 10^22, and the smallest normal.
      {"9007199254740993", true, 9007199254740992.0, 16},
      {"12345678901234567890123", true, 1.2345678901234568e22, 23},
      {"1e22", true, 1e22, 4},
      {"1e23", true, 1e23, 4},
      {"1.7370212405093e-27", true, 1.7370212405093e-27, 19},
      {"0.1", true, 0.1, 3},
      {"2.2250738585072014e-308", true, 2.2250738585072014e-308, 23},
      // The longest text of a number's shape is taken; the rest is left.
      {"0x10", true, 0.0, 1},
      {"1.5.3", true, 1.5, 3},
      {"2)", true, 2.0, 1},
      {"1e5e3", true, 1e5, 3},
      {"3,5", true, 3.0, 1},
      // Rejected.
      {"", false, 0, 0},
      {"nan", false, 0, 0},
      {"NaN", false, 0, 0},
      {"inf", false, 0, 0},
      {"-inf", false, 0, 0},
      {"infinity", false, 0, 0},
      {"+", false, 0, 0},
      {"-", false, 0, 0},
      {".", false, 0, 0},
      {"-.", false, 0, 0},
      {"+-1", false, 0, 0},
      {"1e", false, 0, 0},
      {"1e+", false, 0, 0},
      {"1E-x", false, 0, 0},
      {".e5", false, 0, 0},
      {"e5", false, 0, 0},
      {"1e400", false, 0, 0},
      {"-1.8e308", false, 0, 0},
      {" 1", false, 0, 0},  // white space is the caller's to skip
      {"x", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    // A marker that no row expects, so a write to value on a failing text is noticed.
    double value = -42.0;
    const char* end = parse_number(text.data(), text.data() + text.size(), value);
    ASSERT_EQ(end != nullptr, c.ok);
    double expected_value = 0.0;
    std::size_t expected_used = 0;
    // Checks the table itself, so a wrong row is told apart from a wrong parser.
    ASSERT_EQ(stream_reads(text, expected_value, expected_used), c.ok) << "table disagrees with the stream";
    if (!c.ok) {
      EXPECT_EQ(value, -42.0) << "value must stay unchanged on failure";
      continue;
    }
    EXPECT_EQ(static_cast<std::size_t>(end - text.data()), c.used);
    EXPECT_EQ(expected_used, c.used);
    EXPECT_EQ(value, c.value);
    // -0.0 == 0.0 is true, so the sign of zero needs its own check for "-0" and "-1e-400".
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
    EXPECT_EQ(value, expected_value);
  }
}

TEST(NumberParser, StopsAtTheGivenEnd) {
  const char text[] = "12345";
  double value = 0.0;
  // The buffer goes on with more digits, so reading past the end would give 12345 instead of 12.
  const char* end = parse_number(text, text + 2, value);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end, text + 2);
  EXPECT_EQ(value, 12.0);
  const char exponent[] = "1e5";
  EXPECT_EQ(parse_number(exponent, exponent + 2, value), nullptr);  // "1e"
}

TEST(NumberParser, LongMantissasRoundLikeTheStream) {
  // Digit count and exponent must be combined before judging the range. The first text is 1e-101
  // and the second about 1e100, both ordinary doubles despite hundreds of digits. The third is
  // 1e320 and overflows; the last is 1e-331 and underflows to zero.
  const std::string texts[] = {
      "0." + std::string(400, '0') + "1e300",
      std::string(400, '9') + "e-300",
      "1" + std::string(320, '0'),
      "0." + std::string(330, '0') + "1",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    double value = 0.0;
    double expected = 0.0;
    std::size_t used = 0;
    const bool expected_ok = stream_reads(text, expected, used);
    const char* end = parse_number(text.data(), text.data() + text.size(), value);
    ASSERT_EQ(end != nullptr, expected_ok);
    if (expected_ok) {
      EXPECT_EQ(value, expected);
    }
  }
}

}  // namespace
}  // namespace cvn
