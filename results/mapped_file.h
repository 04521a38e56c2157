#pragma once

// A whole file mapped read-only into memory, for the readers of binary
// result files that jump through it by offset.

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

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace cvn
