/*
 * Checks which single lines count as PSF value rows and what is read from them. One table of lines
 * drives both overloads of parse_psf_value_line, the one filling a PsfValueEntry and the one
 * filling a PsfValueView, which must accept and reject the same lines. The parser refuses a
 * leading blank, so trimming comes first, and trim_psf_line is tested separately.
 */
#include <gtest/gtest.h>

#include <string>

#include "results/psf_value_line.h"

namespace cvn::parse {
namespace {

TEST(PsfValueLine, FormsAndRejections) {
  struct Case {
    const char* line;
    // When this is false, the fields after it are fillers that the loop does not compare.
    bool valid;
    const char* name;
    double real;
    double imag;
    bool is_complex;
  };
  // The last parenthesis before the closing quote belongs to the raw string, not to the line: the
  // row ending in PROP() tests a line ending in "PROP(", and (0.5)) tests a pair with one number.
  // In (0.5, -0.1) the comma stands where the second number should start, so the line is refused.
  const Case cases[] = {
      {R"("out" 2.5)", true, "out", 2.5, 0, false},
      {R"("out" "V" 2.5)", true, "out", 2.5, 0, false},
      {R"("out" "V" -1.050027794352513e-06 PROP()", true, "out", -1.050027794352513e-06, 0, false},
      {R"("out" (0.5 -0.1))", true, "out", 0.5, -0.1, true},
      {R"("out" ( 0.5   -0.1 ))", true, "out", 0.5, -0.1, true},
      {R"("out" (778810. 8.78137e+08))", true, "out", 778810.0, 8.78137e+08, true},
      {R"("out" (1 2])", true, "out", 1, 2, true},           // the closing character is not looked at
      {R"("freq" 1)", true, "freq", 1, 0, false},
      {R"("x"-1.5e-3)", true, "x", -1.5e-3, 0, false},         // no blank after the name
      {R"("" 3)", true, "", 3, 0, false},                       // an empty name
      {R"("I0.M1:d\<0\>" 4)", true, R"(I0.M1:d\<0\>)", 4, 0, false},  // escapes stay as written
      {R"("a b" 5)", true, "a b", 5, 0, false},
      {R"("out" 1.5 trailing words)", true, "out", 1.5, 0, false},
      {R"("out" 0x10)", true, "out", 0, 0, false},             // a stream reads the 0
      {R"("out" "" 6)", true, "out", 6, 0, false},             // empty type word
      // Not value lines.
      {R"(out 2.5)", false, "", 0, 0, false},
      {R"( "out" 2.5)", false, "", 0, 0, false},               // the caller trims
      {R"("out 2.5)", false, "", 0, 0, false},
      {R"("out")", false, "", 0, 0, false},
      {R"("out"   )", false, "", 0, 0, false},
      {R"("out" nan)", false, "", 0, 0, false},
      {R"("gainMargin" "dB" NaN PROP()", false, "", 0, 0, false},
      {R"("out" inf)", false, "", 0, 0, false},
      {R"("out" -)", false, "", 0, 0, false},
      {R"("out" "node voltage" 1.0)", false, "", 0, 0, false},  // a type word with a blank
      {R"("out" "V")", false, "", 0, 0, false},
      {R"("out" (0.5))", false, "", 0, 0, false},
      {R"("out" (0.5 -0.1)", false, "", 0, 0, false},            // no closing character
      {R"("out" (0.5, -0.1))", false, "", 0, 0, false},
      {R"("out" ( nan 1))", false, "", 0, 0, false},
      {R"("units" "A")", false, "", 0, 0, false},
      {R"("stb_state" "stbstate" "Gain(dB)is always less than zero.")", false, "", 0, 0, false},
      {R"(VALUE)", false, "", 0, 0, false},
      {"", false, "", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Declared inside the loop so that no result of an earlier row can pass for this one's.
    PsfValueEntry entry;
    const bool valid = parse_psf_value_line(c.line, entry);
    ASSERT_EQ(valid, c.valid);
    PsfValueView view;
    ASSERT_EQ(parse_psf_value_line(c.line, view), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(entry.name, c.name);
    // The comparison is exact: the text must convert to the same double as the literal in the
    // table, without a tolerance.
    EXPECT_EQ(entry.real, c.real);
    EXPECT_EQ(entry.imag, c.imag);
    EXPECT_EQ(entry.is_complex, c.is_complex);
    EXPECT_EQ(view.name, c.name);
    EXPECT_EQ(view.real, c.real);
    EXPECT_EQ(view.is_complex, c.is_complex);
  }
}

// The vertical tab case rules out a general whitespace test such as isspace, which would strip it.
// Blanks inside the line stay, and a line of blanks only becomes empty, which the table above
// lists as no value line.
TEST(PsfValueLine, TrimRemovesOnlySpacesTabsAndCarriageReturns) {
  EXPECT_EQ(trim_psf_line(" \t\"a\" 1 \r"), "\"a\" 1");
  EXPECT_EQ(trim_psf_line("\rEND\r"), "END");
  EXPECT_EQ(trim_psf_line("\vEND"), "\vEND");
  EXPECT_EQ(trim_psf_line("  "), "");
}

}  // namespace
}  // namespace cvn::parse
