/*
 * Checks, on real files in a scratch directory, how the raw result directory inside a work
 * directory is chosen and how a text result file is told from a binary one. Each test builds its
 * own small tree, calls the function and compares the outcome with fixed expectations. No
 * simulator runs here, so the tree on disk is the whole input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "results/result_directory.h"
#include "test_files.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(FindResultDirectory, PicksTheFirstRawDirectoryByPath) {
  ScratchDir dir;
  fs::create_directory(dir.file("b.raw"));
  fs::create_directory(dir.file("a.raw"));
  // "a.b.raw" sorts before "a.raw": the names first differ at index 2, where 'b' is less than 'r'.
  // It is created last, so creation order cannot explain the result.
  fs::create_directory(dir.file("a.b.raw"));
  dir.write("0.raw", "a file, not a directory");
  fs::create_directory(dir.file(".raw"));    // a dot-file name has no extension
  fs::create_directory(dir.file("0.RAW"));   // the extension is case-sensitive
  const auto r = find_result_directory(dir.str());
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.data.path, dir.file("a.b.raw"));
  EXPECT_TRUE(r.data.found_raw_directory);

  // A trailing separator gives one separator before the entry name.
  const auto slash = find_result_directory(dir.str() + "/");
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ(slash.data.path, dir.file("a.b.raw"));
}

TEST(FindResultDirectory, LinksAndNoCandidates) {
  ScratchDir dir;
  dir.write("only_a_file", "x");
  fs::create_symlink(dir.file("nowhere"), dir.file("a.raw"));  // dangling: no candidate
  // Finding no candidate is a success: the path is then work_dir itself and found_raw_directory
  // stays false.
  const auto none = find_result_directory(dir.str());
  ASSERT_TRUE(none.ok()) << none.message;
  EXPECT_EQ(none.data.path, dir.str());
  EXPECT_FALSE(none.data.found_raw_directory);

  fs::create_directory(dir.file("target"));
  // A link counts when it leads to a directory. The dangling a.raw is still there and sorts first,
  // so it must be passed over.
  fs::create_directory_symlink(dir.file("target"), dir.file("x.raw"));
  const auto linked = find_result_directory(dir.str());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked.data.path, dir.file("x.raw"));
  EXPECT_TRUE(linked.data.found_raw_directory);
}

TEST(FindResultDirectory, Failures) {
  ScratchDir dir;
  const auto file = dir.write("file", "x");
  struct Case {
    std::string work_dir;
    ResultStatus status;
    std::string message;
  };
  // The last row goes through a regular file, a different system error from a missing name, yet it
  // must give the same status.
  const Case cases[] = {
      {"", ResultStatus::INVALID_INPUT, "work_dir must not be empty"},
      {dir.file("missing"), ResultStatus::DIRECTORY_NOT_FOUND,
       "work_dir does not exist or is not a directory: " + dir.file("missing")},
      {file, ResultStatus::DIRECTORY_NOT_FOUND, "work_dir does not exist or is not a directory: " + file},
      {file + "/sub", ResultStatus::DIRECTORY_NOT_FOUND,
       "work_dir does not exist or is not a directory: " + file + "/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    const auto r = find_result_directory(c.work_dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.data.path.empty());
    EXPECT_FALSE(r.data.found_raw_directory);
  }
  if (::geteuid() != 0) {  // root reads any directory
    fs::create_directory(dir.file("locked"));
    fs::permissions(dir.file("locked"), fs::perms::none);
    const auto r = find_result_directory(dir.file("locked"));
    // Access is given back before the checks, so that the scratch directory's remove_all can open
    // and delete this directory.
    fs::permissions(dir.file("locked"), fs::perms::owner_all);
    EXPECT_EQ(r.status, ResultStatus::PARSE_ERROR);
    EXPECT_EQ(r.message, "failed to scan result directory: Permission denied");
  }
}

TEST(IsPsfAsciiFile, LooksForNulBytesInTheFirst64) {
  ScratchDir dir;
  std::string nul_at_4 = "abcd";
  nul_at_4 += '\0';
  nul_at_4 += "efgh";
  std::string nul_at_64(64, 'a');
  nul_at_64 += '\0';
  // After 63 letters the NUL is at index 63, the last of the 64 bytes looked at, so the file is
  // not text. After 64 letters it is at index 64, just outside, and the file passes.
  std::string nul_at_63(63, 'a');
  nul_at_63 += '\0';
  struct Case {
    const char* name;
    std::string content;
    bool expected;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"ten", "0123456789", true},
      {"nul_at_4", nul_at_4, false},
      {"nul_at_63", nul_at_63, false},
      {"nul_at_64", nul_at_64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse::is_psf_ascii_file(dir.write(c.name, c.content)), c.expected);
  }
  EXPECT_FALSE(parse::is_psf_ascii_file(dir.file("missing")));
  EXPECT_FALSE(parse::is_psf_ascii_file(dir.str()));
}

}  // namespace
}  // namespace cvn
