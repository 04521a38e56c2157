#pragma once

// The real binary PSF files Spectre wrote with their PSF ASCII twins (see
// SOURCES.md beside them), found through CORVANTIDE_TESTDATA or beside the
// checkout; tests skip when they are not there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cvn::test {

inline std::string psf_pairs_dir() {
  const char* root = std::getenv("CORVANTIDE_TESTDATA");
  const std::string base = root != nullptr && *root != '\0' ? root : CORVANTIDE_SOURCE_DIR "/../shared/testdata";
  return base + "/psf-binary-pairs";
}

#define SKIP_WITHOUT_PSF_PAIRS()                                                                      \
  do {                                                                                                \
    if (!std::filesystem::is_directory(cvn::test::psf_pairs_dir())) GTEST_SKIP() << "no PSF pairs";  \
  } while (0)

// The names of the data files of the binary folder (the logFile aside), sorted.
inline std::vector<std::string> psf_pair_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(psf_pairs_dir() + "/binary")) {
    const std::string name = entry.path().filename().string();
    if (name != "logFile") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace cvn::test
