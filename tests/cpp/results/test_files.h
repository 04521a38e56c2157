/*
 * Gives a running test an empty directory under the system's temporary path and deletes it with
 * its content when the object goes out of scope. The constructor derives the path from the test's
 * name, and the other methods hand out plain strings below it.
 */
#pragma once

// A scratch directory per test, and helpers that write small files into it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace cvn::test {

class ScratchDir {
 public:
  ScratchDir() {
    // This is null outside a running test, so a ScratchDir must not be a global object.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      // Names of parameterized tests contain '/', which would otherwise split the path into nested
      // directories.
      if (c == '/') c = '_';
    }
    // The process id keeps test programs that run at the same time apart. Two objects in one test
    // would share this path, and the second would empty the first.
    path_ = std::filesystem::temp_directory_path() /
            ("corvantide_results_" + std::to_string(::getpid()) + "_" + name);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] std::string str() const { return path_.string(); }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes content byte for byte (binary mode: no line end translation).
  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = file(name);
    // The stream closes when the function returns, so the content is flushed before the caller
    // uses the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace cvn::test
