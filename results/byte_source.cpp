/*
 * Serves text lines and fixed-size binary rows from one forward position, over memory or a file
 * descriptor. Unread bytes lie between begin_ and end_ of data_, and buffer_offset_ + begin_ is
 * the position in the whole input; each step that moves or drops bytes keeps that sum right. Lines
 * and rows draw on the same position, so a reader can switch between them at will. When the held
 * bytes run out, fill makes room and reads more, and a failure stays in error_.
 */
#include "results/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "results/read_more.h"

namespace cvn {

// With at_end_ set from the start, nothing here calls fill, so the caller's bytes are neither
// copied nor moved.
ByteSource::ByteSource(std::string_view bytes) noexcept
    : data_(bytes.data()), capacity_(bytes.size()), end_(bytes.size()), at_end_(true),
      size_hint_(bytes.size()) {}

ByteSource::ByteSource(int fd, std::size_t buffer_bytes, std::size_t size_hint) noexcept
    : fd_(fd), capacity_(0), size_hint_(size_hint) {
  // A small file is held whole; the first fill allocates.
  capacity_ = std::max<std::size_t>(std::min(buffer_bytes, size_hint + 1), 16);
}

bool ByteSource::fill(std::size_t min_bytes) noexcept {
  // Moving the unread bytes to the front invalidates views handed out earlier. The indices shift
  // down by begin_ and buffer_offset_ up by it, so input positions stay the same.
  if (begin_ > 0 && owned_) {
    const std::size_t kept = end_ - begin_;
    if (kept > 0) std::memmove(owned_.get(), owned_.get() + begin_, kept);
    buffer_offset_ += begin_;
    scan_ -= begin_;
    last_line_begin_ = last_line_begin_ >= begin_ ? last_line_begin_ - begin_ : 0;
    end_ = kept;
    begin_ = 0;
  }
  if (!owned_ || end_ == capacity_ || capacity_ < min_bytes) {
    // The first allocation takes the planned capacity, later ones double it, and min_bytes wins if
    // larger: 64 bytes held for a 200-byte row grows to 200, not 128.
    std::size_t grown = owned_ ? capacity_ * 2 : capacity_;
    if (grown < min_bytes) grown = min_bytes;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
    if (!bigger) {
      error_ = ENOMEM;
      return false;
    }
    if (end_ > 0) std::memcpy(bigger.get(), owned_.get(), end_);
    owned_ = std::move(bigger);
    data_ = owned_.get();
    capacity_ = grown;
  }
  return read_more(fd_, owned_.get(), capacity_, end_, at_end_, error_);
}

ByteSource::LineStatus ByteSource::next_line(std::string_view& line) noexcept {
  if (error_ != 0) return LineStatus::ERROR;
  for (;;) {
    if (scan_ < end_) {
      const void* found = std::memchr(data_ + scan_, '\n', end_ - scan_);
      if (found != nullptr) {
        const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data_);
        if (newline - begin_ > max_line_bytes) return too_long();
        line = std::string_view(data_ + begin_, newline - begin_);
        last_line_begin_ = begin_;
        line_offset_ = buffer_offset_ + begin_;
        ++line_number_;
        begin_ = scan_ = newline + 1;
        return LineStatus::LINE;
      }
      // Remembers that these bytes hold no line feed, so a long line arriving over several fills
      // is not searched from its start each time.
      scan_ = end_;
    }
    // Lines longer than the limit fail alike whether or not their end has
    // been read yet.
    if (end_ - begin_ > max_line_bytes) return too_long();
    if (at_end_) {
      // Input ending in a line feed gives END here, not an extra empty line: "a\n" yields "a" as
      // LINE, then END.
      if (begin_ == end_) return LineStatus::END;
      line = std::string_view(data_ + begin_, end_ - begin_);
      last_line_begin_ = begin_;
      line_offset_ = buffer_offset_ + begin_;
      ++line_number_;
      begin_ = scan_ = end_;
      return LineStatus::PARTIAL;
    }
    if (!fill(0)) return LineStatus::ERROR;
  }
}

ByteSource::LineStatus ByteSource::too_long() noexcept {
  // The refused line is numbered, so that a message can point at it.
  line_offset_ = buffer_offset_ + begin_;
  ++line_number_;
  return LineStatus::TOO_LONG;
}

void ByteSource::unread_line() noexcept {
  // scan_ has to go back too, or the search would start beyond the line's own line feed and join
  // it to the next line.
  begin_ = scan_ = last_line_begin_;
  --line_number_;
}

std::size_t ByteSource::read_rows(char* destination, std::size_t row_bytes, std::size_t max_rows) noexcept {
  // With 100 bytes held, 24-byte rows and max_rows 10, 4 rows (96 bytes) are copied and 4 bytes
  // carried over.
  const std::size_t held_rows = std::min((end_ - begin_) / row_bytes, max_rows);
  if (held_rows > 0) std::memcpy(destination, data_ + begin_, held_rows * row_bytes);
  begin_ += held_rows * row_bytes;
  scan_ = begin_;
  if (held_rows == max_rows || fd_ < 0 || error_ != 0) return held_rows;
  // What is left in the buffer is less than a row: it starts the rows read
  // from the file.
  char* const rest = destination + held_rows * row_bytes;
  const std::size_t wanted = (max_rows - held_rows) * row_bytes;
  const std::size_t carried = end_ - begin_;
  if (carried > 0) std::memcpy(rest, data_ + begin_, carried);
  std::size_t got = carried;
  buffer_offset_ += end_;
  begin_ = scan_ = end_ = 0;
  last_line_begin_ = 0;
  while (got < wanted && !at_end_) {
    if (!read_more(fd_, rest, wanted, got, at_end_, error_)) break;
  }
  buffer_offset_ += got - carried;
  // Continuing that example, if the file ends after 60 more bytes, got is 64: 2 more rows and a
  // cut of 16, which becomes the new buffer content.
  const std::size_t cut = got % row_bytes;
  if (cut > 0) {
    // The bytes of a row the file ends inside go back to the buffer.
    if (!owned_ || capacity_ < cut) {
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[std::max(capacity_, cut)]);
      if (!bigger) {
        error_ = ENOMEM;
        return held_rows + got / row_bytes;
      }
      owned_ = std::move(bigger);
      data_ = owned_.get();
      capacity_ = std::max(capacity_, cut);
    }
    std::memcpy(owned_.get(), rest + (got - cut), cut);
    buffer_offset_ -= cut;
    end_ = cut;
  }
  return held_rows + got / row_bytes;
}

std::size_t ByteSource::remaining_hint() const noexcept {
  const std::uint64_t position = buffer_offset_ + begin_;
  if (fd_ < 0) return end_ - begin_;
  return position < size_hint_ ? static_cast<std::size_t>(size_hint_ - position) : 0;
}

bool ByteSource::at_end() noexcept {
  // A failed read also returns true, so callers must look at error() to tell it from the real end.
  while (begin_ == end_) {
    if (at_end_ || error_ != 0) return true;
    if (!fill(0)) return true;
  }
  return false;
}

}  // namespace cvn
