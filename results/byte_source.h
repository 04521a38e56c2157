#pragma once

// The bytes of a result file that mixes text lines and binary blocks (the
// ngspice rawfile), read in one forward pass either from bytes in memory or
// from an open file through a reused buffer. Both hand out exactly the same
// lines and rows, so a reader can be checked against itself on the two.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace cvn {

class ByteSource {
 public:
  // Lines longer than this (without their line feed) are refused: a text
  // line of a result file is far shorter, and binary junk taken for text
  // must not grow the buffer without bound.
  static constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

  enum class LineStatus : std::int32_t {
    LINE = 0,      // a line ended by a line feed
    PARTIAL = 1,   // the last bytes of the input, without a line feed
    END = 2,       // no bytes are left
    TOO_LONG = 3,  // the line is longer than max_line_bytes
    ERROR = 4,     // a read failed; error() holds errno
  };

  // Over bytes that outlive the source.
  explicit ByteSource(std::string_view bytes) noexcept;
  // Over the open file fd (not owned), read through a buffer of buffer_bytes
  // (grown when a line or a row needs more). size_hint is the file's size,
  // used only to size vectors ahead.
  ByteSource(int fd, std::size_t buffer_bytes, std::size_t size_hint) noexcept;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Hands out the next line without its line feed (a carriage return before
  // it is kept). The view stays valid up to the next call.
  [[nodiscard]] LineStatus next_line(std::string_view& line) noexcept;

  // Makes the line handed out last the next one again. Only right after a
  // next_line that returned LINE or PARTIAL.
  void unread_line() noexcept;

  // 1-based number of the line handed out (or refused as too long) last,
  // and its byte offset.
  [[nodiscard]] std::size_t line_number() const noexcept { return line_number_; }
  [[nodiscard]] std::uint64_t line_offset() const noexcept { return line_offset_; }

  // Hands out up to max_rows whole rows of row_bytes each (row_bytes > 0),
  // in runs: on_rows(const char* first, std::size_t count) once per run of
  // rows that lie one after the other. Stops at max_rows, at the end of the
  // input (the bytes of a cut last row stay unread) or on a read error.
  // Returns the number of rows handed out.
  template <typename OnRows>
  std::size_t take_rows(std::size_t row_bytes, std::size_t max_rows, OnRows&& on_rows) noexcept(
      noexcept(on_rows(static_cast<const char*>(nullptr), std::size_t{}))) {
    std::size_t done = 0;
    while (done < max_rows) {
      const std::size_t whole = (end_ - begin_) / row_bytes;
      if (whole > 0) {
        const std::size_t count = whole < max_rows - done ? whole : max_rows - done;
        on_rows(data_ + begin_, count);
        begin_ += count * row_bytes;
        scan_ = begin_;
        done += count;
        continue;
      }
      if (at_end_ || !fill(row_bytes)) break;
    }
    return done;
  }

  // Copies up to max_rows whole rows of row_bytes each (row_bytes > 0) to
  // destination, which has room for them: the rows held in the buffer, then
  // the rest read from the file straight into destination, without passing
  // through the buffer. Stops like take_rows; the bytes of a cut last row are
  // kept as unread. Returns the number of rows copied.
  [[nodiscard]] std::size_t read_rows(char* destination, std::size_t row_bytes, std::size_t max_rows) noexcept;

  // Bytes left by the size hint (file) or exactly (memory); for sizing only.
  [[nodiscard]] std::size_t remaining_hint() const noexcept;

  // True when no byte is left.
  [[nodiscard]] bool at_end() noexcept;

  // errno of the failed read; 0 when none failed.
  [[nodiscard]] int error() const noexcept { return error_; }

 private:
  // Moves the unread bytes to the front and reads more, growing the buffer
  // when it is full or smaller than min_bytes. False on a read error or when
  // no memory is left (error() tells).
  [[nodiscard]] bool fill(std::size_t min_bytes) noexcept;
  [[nodiscard]] LineStatus too_long() noexcept;

  int fd_ = -1;
  std::unique_ptr<char[]> owned_;
  const char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t scan_ = 0;   // bytes from begin_ up to this one hold no line feed
  std::size_t end_ = 0;    // one past the last byte held
  bool at_end_ = false;    // nothing more to read beyond end_
  int error_ = 0;
  std::uint64_t buffer_offset_ = 0;  // byte offset of data_[0] in the input
  std::size_t size_hint_ = 0;
  std::size_t last_line_begin_ = 0;
  std::size_t line_number_ = 0;
  std::uint64_t line_offset_ = 0;
};

}  // namespace cvn
