#pragma once

// A scratch directory per fuzzing process, for the readers that take paths.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace cvn::fuzz {

inline const std::string& scratch_dir() {
  // Allocated once and never freed: the exit handler below runs after static
  // objects are destroyed, so it must not depend on one.
  static const std::string* const dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    path /= "corvantide_fuzz_" + std::to_string(::getpid());
    std::filesystem::create_directories(path);
    auto* text = new std::string(path.string());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return text;
  }();
  return *dir;
}

inline std::string write_file(const std::string& name, const char* data, std::size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  return path;
}

// Stops the fuzzer with a crash report when an invariant fails.
inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace cvn::fuzz
