#pragma once

// One read(2) into the free end of a reading buffer, as the buffered result
// readers (LineReader, ByteSource) refill: the bytes read extend the held
// ones, the end of the input and a failed read are recorded.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace cvn {

// Reads up to capacity - end bytes of fd into buffer + end, retrying when a
// signal interrupts. Adds the count to end, sets at_end when the input has
// ended. Returns false, with error holding errno, when the read fails.
[[nodiscard]] inline bool read_more(int fd, char* buffer, std::size_t capacity, std::size_t& end,
                                    bool& at_end, int& error) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buffer + end, capacity - end);
    if (n > 0) {
      end += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      at_end = true;
      return true;
    }
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

}  // namespace cvn
