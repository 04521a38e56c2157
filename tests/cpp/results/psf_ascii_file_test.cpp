// The whole-file PSF ASCII reader: the forms Spectre writes, as small files
// written by hand, and what it says about damaged ones.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "results/psf_ascii_file.h"

namespace cvn {
namespace {

// Thirteen lines, ending in a line feed. Two damage cases below expect line numbers counted across
// this block, so adding or removing a line here shifts them.
const std::string types = R"(TYPE
"sweep" FLOAT DOUBLE PROP( "key" "sweep" )
"V" FLOAT DOUBLE PROP( "units" "V" )
"VC" COMPLEX DOUBLE
"model" STRUCT(
"r" FLOAT DOUBLE PROP( "units" "Ohm" )
"level" INT BYTE
"name" STRING *
"corner" STRUCT(
"t" FLOAT DOUBLE
)
)
"names" ARRAY ( * ) STRING *
)";

// With no SWEEP or TRACE section, each VALUE row becomes one entry, in file order. The declared
// type decides the shape of the value: a struct has items beside field_names, an array has items
// alone.
TEST(PsfAsciiFile, ReadsEntriesOfEveryKind) {
  const std::string text = "HEADER\n\"analysis type\" \"info\"\n\"temp\" 27\n\"reltol\" 1e-3\n" + types + R"(
VALUE
"vout" "V" 1.5 PROP( "note" "a \"quoted\" word" )
"z" "VC" (1 -2)
"R1" "model" (1.000000000000000e+03 -1 "poly" (inf)) PROP( "k" 3 )
"list" "names" ("freq" "time")
"empty" "names" ()
"undefined" "V" nan
END
)";
  const Result<PsfFile> file = read_psf_ascii_bytes(text, "entries");
  ASSERT_TRUE(file.ok()) << file.message;
  ASSERT_EQ(file.data.header.size(), 3U);
  // 27 has no point or exponent and is kept as an integer, while 1e-3 becomes a FLOAT.
  EXPECT_EQ(file.data.header[1].kind, PsfProperty::Kind::INT);
  EXPECT_EQ(file.data.header[1].integer, 27);
  EXPECT_EQ(file.data.header[2].kind, PsfProperty::Kind::FLOAT);
  const std::vector<PsfEntry>& e = file.data.entries;
  ASSERT_EQ(e.size(), 6U);
  EXPECT_EQ(e[0].value.real, 1.5);
  EXPECT_EQ(e[0].properties.at(0).text, "a \"quoted\" word");
  EXPECT_EQ(e[1].value.kind, PsfValue::Kind::COMPLEX);
  EXPECT_EQ(e[1].value.imag, -2.0);
  const PsfValue& r1 = e[2].value;
  ASSERT_EQ(r1.field_names, (std::vector<std::string>{"r", "level", "name", "corner"}));
  EXPECT_EQ(r1.items[1].integer, -1);
  EXPECT_EQ(r1.items[2].text, "poly");
  // Structs nest through items: index 3 is corner, whose only field t holds inf.
  EXPECT_TRUE(std::isinf(r1.items[3].items[0].real));
  EXPECT_EQ(e[2].properties.at(0).integer, 3);
  ASSERT_EQ(e[3].value.items.size(), 2U);
  EXPECT_EQ(e[3].value.items[1].text, "time");
  EXPECT_TRUE(e[4].value.items.empty());
  EXPECT_TRUE(std::isnan(e[5].value.real));
  EXPECT_FALSE(file.data.truncated);
}

// The group row g carries the value of its first member, and the unnamed row after it that of the
// second. So (1 2) goes to a and 3 to b. The group gets no column of its own: freq, a, b and c
// make four.
TEST(PsfAsciiFile, ReadsSweptRowsAndTraceGroups) {
  const std::string text = "HEADER\n" + types + R"(
SWEEP
"freq" "sweep"
TRACE
"g" GROUP 2
"a" "VC"
"b" "V"
"c" "V"
VALUE
"freq" 1
"g" (1 2)
3
"c" 4
"freq" 2
"g" (5 6)
7
"c" 8
END
)";
  const Result<PsfFile> file = read_psf_ascii_bytes(text, "group");
  ASSERT_TRUE(file.ok()) << file.message;
  EXPECT_EQ(file.data.sweep, "freq");
  ASSERT_EQ(file.data.points, 2U);
  ASSERT_EQ(file.data.columns.size(), 4U);
  // A complex column stores real and imaginary parts in turn, so two points give four numbers.
  // Copying through iterators allows a plain vector comparison.
  const std::vector<double> a(file.data.columns[1].values.begin(), file.data.columns[1].values.end());
  EXPECT_EQ(a, (std::vector<double>{1, 2, 5, 6}));
  EXPECT_EQ(file.data.columns[2].values[1], 7.0);
  EXPECT_EQ(file.data.columns[3].values[1], 8.0);
}

struct DamageCase {
  const char* name;
  std::string text;
  bool ok;                // read, marked truncated
  std::size_t points;     // when ok
  const char* message;    // a part of the message otherwise
};

TEST(PsfAsciiFile, DamagedFiles) {
  const std::string swept = "HEADER\n" + types + "\nSWEEP\n\"t\" \"sweep\"\nTRACE\n\"v\" \"V\"\nVALUE\n";
  const DamageCase cases[] = {
      {"cut after a row", swept + "\"t\" 0\n\"v\" 1\n\"t\" 1\n", true, 1, ""},
      {"cut inside a value", swept + "\"t\" 0\n\"v\" 1\n\"t\" 1\n\"v\" 2.5e", true, 1, ""},
      {"cut inside a string", swept + "\"t\" 0\n\"v\" 1\n\"t", true, 1, ""},
      {"undeclared trace", swept + "\"t\" 0\n\"w\" 1\nEND\n", false, 0,
       "line 22: expected a declared sweep variable or trace, found \"w\""},
      {"short trace", swept + "\"t\" 0\n\"v\" 1\n\"t\" 1\nEND\n", false, 0, "the sweep t has 2 points, column v 1"},
      {"undeclared type", "HEADER\nVALUE\n\"x\" \"Q\" 1\nEND\n", false, 0, "line 3: expected a declared type"},
      {"word for a number", swept + "\"t\" zero\nEND\n", false, 0, "line 21: expected a number, found zero"},
      {"no header", "VALUE\n", false, 0, "line 1: expected HEADER"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PsfFile> file = read_psf_ascii_bytes(c.text, "cut");
    ASSERT_EQ(file.ok(), c.ok) << file.message;
    // A file that stops before END keeps its complete points only: the rows t 0, v 1, t 1 leave 1
    // point. The same rows followed by END are an error, since 2 sweep values then face 1 trace
    // value.
    if (c.ok) {
      EXPECT_TRUE(file.data.truncated);
      EXPECT_EQ(file.data.points, c.points);
    } else {
      EXPECT_EQ(file.status, ResultStatus::PARSE_ERROR);
      EXPECT_NE(file.message.find(c.message), std::string::npos) << file.message;
    }
  }
}

}  // namespace
}  // namespace cvn
