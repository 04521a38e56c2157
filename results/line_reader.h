#pragma once

// Reads a text file line by line in one forward pass through a reused
// buffer: a line is handed out as a view into that buffer, so reading adds no
// allocation per line. Shared by the wrdata and PSF ASCII readers.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cvn {

class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens path for reading. Returns false, with error() holding errno, when
  // it cannot be opened. It never blocks on a FIFO. A path that opens but is
  // not a regular file (a directory, a device) reads as a read error.
  [[nodiscard]] bool open(const std::string& path) noexcept;

  // Hands out the next line without its line feed; the view stays valid up
  // to the next call. A last line without a line feed is still a line.
  // Returns false at the end of the file and on a read error (error() tells
  // which: 0 at the end, errno otherwise).
  [[nodiscard]] bool next(std::string_view& line) noexcept;

  [[nodiscard]] int error() const noexcept { return error_; }

  // The size of the opened regular file in bytes, for sizing the vectors.
  [[nodiscard]] std::size_t file_size() const noexcept { return file_size_; }

 private:
  [[nodiscard]] bool fill() noexcept;

  int fd_ = -1;
  int error_ = 0;
  bool at_end_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t scan_ = 0;   // bytes before this one hold no line feed
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t file_size_ = 0;
};

}  // namespace cvn
