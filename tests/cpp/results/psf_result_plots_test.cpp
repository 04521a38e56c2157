// The Spectre result folder reader on binary, ASCII and mixed folders of
// real files: a binary file gives the plot its ASCII twin gives.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "psf_pairs.h"
#include "results/psf_ascii_plots.h"
#include "results/psf_result_plots.h"
#include "test_files.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;

// The target folder must already exist and hold no file of the same name: copy_file creates no
// parent folders and, called without options, throws when the target exists.
void copy_pair_files(const std::string& encoding, const std::vector<std::string>& names, const std::string& to) {
  for (const std::string& name : names) {
    fs::copy_file(test::psf_pairs_dir() + "/" + encoding + "/" + name, to + "/" + name);
  }
}

TEST(PsfResultPlots, MixedFolderGivesThePlotsOfItsAsciiTwin) {
  SKIP_WITHOUT_PSF_PAIRS();
  test::ScratchDir dir;
  const std::string ascii_dir = dir.file("ascii");
  const std::string mixed_dir = dir.file("mixed");
  fs::create_directories(ascii_dir);
  fs::create_directories(mixed_dir);
  // Both folders hold the same four names. Only mydc.dc is ASCII in both, so the mixed read has to
  // tell the encodings apart file by file.
  copy_pair_files("ascii", {"myac.ac", "myop.dc", "mytran.tran.tran", "mydc.dc"}, ascii_dir);
  copy_pair_files("binary", {"myac.ac", "myop.dc", "mytran.tran.tran"}, mixed_dir);
  copy_pair_files("ascii", {"mydc.dc"}, mixed_dir);
  const Result<std::vector<Plot>> expected = read_psf_ascii_plots(ascii_dir);
  const Result<std::vector<Plot>> mixed = read_psf_result_plots(mixed_dir);
  ASSERT_TRUE(expected.ok() && mixed.ok()) << expected.message << mixed.message;
  // Plots and their vectors are paired by position, so their order must match too; equal sizes
  // keep the indexing below in range.
  ASSERT_EQ(mixed.data.size(), expected.data.size());
  for (std::size_t p = 0; p < expected.data.size(); ++p) {
    const Plot& a = expected.data[p];
    const Plot& b = mixed.data[p];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.title, a.title);
    EXPECT_EQ(b.scale, a.scale);
    EXPECT_EQ(b.is_complex, a.is_complex);
    ASSERT_EQ(b.vectors.size(), a.vectors.size());
    for (std::size_t v = 0; v < a.vectors.size(); ++v) {
      EXPECT_EQ(b.vectors[v].name, a.vectors[v].name);
      EXPECT_EQ(b.vectors[v].type, a.vectors[v].type);
      ASSERT_EQ(b.vectors[v].values.size(), a.vectors[v].values.size());
      for (std::size_t k = 0; k < a.vectors[v].values.size(); ++k) {
        const double x = b.vectors[v].values[k];
        const double y = a.vectors[v].values[k];
        // Sixteen printed digits do not always give back the same double, hence a relative bound:
        // 2.5 may be off by 2.5e-15. Where the ASCII value is 0 the bound is 0 as well, and a NaN
        // on either side fails.
        ASSERT_LE(std::fabs(x - y), 1e-15 * std::fabs(y)) << a.vectors[v].name << "[" << k << "]";
      }
    }
  }
}

TEST(PsfResultPlots, APsfxlResultOrADamagedBinaryFileFailsTheFolder) {
  SKIP_WITHOUT_PSF_PAIRS();
  struct Case {
    const char* name;
    std::string content;
    ResultStatus status;
    const char* message;
  };
  const std::string tran = test::read_bytes(test::psf_pairs_dir() + "/binary/mytran.tran.tran");
  // The cut at 3000 bytes falls before the transient's first block, whose window word is at offset
  // 4100, so there are no complete points to return and an error is expected.
  const Case cases[] = {
      {"tran.tran.psfxl", "x", ResultStatus::UNSUPPORTED_FORMAT, "tran.tran.psfxl is psfxl"},
      {"tran.tran", tran.substr(0, 3000), ResultStatus::PARSE_ERROR, "tran.tran: the file ends at byte offset 3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    // An intact file shares the folder, so the expected status shows that one bad file fails the
    // whole read instead of being left out.
    copy_pair_files("binary", {"myac.ac"}, dir.str());
    (void)dir.write(c.name, c.content);
    const Result<std::vector<Plot>> plots = read_psf_result_plots(dir.str());
    EXPECT_EQ(plots.status, c.status);
    EXPECT_NE(plots.message.find(c.message), std::string::npos) << plots.message;
  }
}

}  // namespace
}  // namespace cvn
