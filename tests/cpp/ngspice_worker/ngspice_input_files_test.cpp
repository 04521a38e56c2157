/*
 * Checks which folder paths count as plain enough for an ngspice command line, and that the input
 * settings follow the same verdict. Each row's path goes to the predicate first, then to the
 * settings as the folder of a netlist, where a folder that is not plain must leave the command
 * list empty.
 */
#include "netlist/ngspice_input_files.h"

#include <gtest/gtest.h>

#include <string>

namespace cvn {
namespace {

TEST(NgspiceInputFiles, WritesOnlyPlainFoldersOnTheCommandLine) {
  struct Row {
    const char* label;
    std::string path;
    bool plain;
  };
  // The overlong rows matter because a lax decoder would read both C0 AF and E0 80 AF as 2F, a
  // slash.
  const Row rows[] = {
      {"ASCII letters, digits and the plain marks", "/home/a.b/tb-1_2+x,y@z=w:v%u/with space", true},
      {"letters of other scripts in UTF-8", "/tmp/utf-8/стекло/있어요/ün/𝄞", true},
      {"a quote", "/tmp/a\"b", false},
      {"a dollar", "/tmp/$HOME", false},
      {"a semicolon", "/tmp/a;b", false},
      {"a backslash", "/tmp/a\\b", false},
      {"parentheses", "/tmp/a(b)", false},
      {"a tab", "/tmp/a\tb", false},
      {"a Latin-1 byte", "/tmp/caf\xe9", false},
      {"a stray continuation byte", "/tmp/\x80", false},
      {"an overlong slash", "/tmp/\xc0\xaf", false},
      {"an overlong three-byte form", "/tmp/\xe0\x80\xaf", false},
      {"a surrogate", "/tmp/\xed\xa0\x80", false},
      {"beyond U+10FFFF", "/tmp/\xf4\x90\x80\x80", false},
      {"a sequence cut short", "/tmp/\xd1", false},
      {"a sequence cut short by a quote", "/tmp/\xe2\x82\"", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_plain_command_path(row.path), row.plain) << row.label;
    // The folder of "/tb.cir" is "/", which is plain.
    EXPECT_EQ(ngspice_input_settings(row.path + "/tb.cir").commands.empty(), !row.plain && !row.path.empty())
        << row.label;
  }
}

}  // namespace
}  // namespace cvn
