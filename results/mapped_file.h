#pragma once

// A whole file in memory, read-only, for the readers of result files that
// jump through it by offset: mapped, or read into the heap when it is small
// (a mapping costs more than reading a few pages).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace cvn {

class MappedFile {
 public:
  MappedFile() noexcept = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file at path, mapped. FILE_NOT_FOUND when it cannot be opened,
  // INVALID_INPUT when it is not a regular file or cannot be mapped; the
  // message carries the path and errno's text. An empty file maps to no bytes.
  [[nodiscard]] static Result<MappedFile> open(const std::string& path) noexcept;

  // The file's bytes; valid while this object lives.
  [[nodiscard]] std::string_view bytes() const noexcept {
    return {static_cast<const char*>(data_), size_};
  }

  // Files below this size are read, not mapped.
  static constexpr std::size_t read_below_bytes = std::size_t{256} << 10;

 private:
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace cvn
