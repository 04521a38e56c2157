#include "results/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "results/read_more.h"

namespace cvn {
namespace {

constexpr std::size_t initial_capacity = std::size_t{1} << 20;
constexpr std::size_t minimum_capacity = std::size_t{1} << 12;

}  // namespace

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const std::string& path) noexcept {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    // A device or FIFO may never end (/dev/zero): not a result file.
    error_ = EINVAL;
  } else {
    file_size_ = static_cast<std::size_t>(st.st_size);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (error_ != 0) at_end_ = true;
  return true;
}

bool LineReader::fill() noexcept {
  if (begin_ > 0) {
    // Keep the unfinished line and move it to the front.
    const std::size_t kept = end_ - begin_;
    if (kept > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    scan_ -= begin_;
    end_ = kept;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // A line longer than the buffer: grow it, there is no limit on lines.
    // A small file gets a buffer of its size; the buffer then doubles.
    const std::size_t first = std::clamp(file_size_ + 1, minimum_capacity, initial_capacity);
    const std::size_t grown = capacity_ == 0 ? first : capacity_ * 2;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
    if (!bigger) {
      error_ = ENOMEM;
      return false;
    }
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return read_more(fd_, buffer_.get(), capacity_, end_, at_end_, error_);
}

bool LineReader::next(std::string_view& line) noexcept {
  if (fd_ < 0 || error_ != 0) return false;
  for (;;) {
    const char* const base = buffer_.get();
    if (scan_ < end_) {
      const void* found = std::memchr(base + scan_, '\n', end_ - scan_);
      if (found != nullptr) {
        const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        line = std::string_view(base + begin_, newline - begin_);
        begin_ = scan_ = newline + 1;
        return true;
      }
      scan_ = end_;
    }
    if (at_end_) {
      if (begin_ == end_) return false;
      line = std::string_view(base + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      return true;
    }
    if (!fill()) return false;
  }
}

}  // namespace cvn
