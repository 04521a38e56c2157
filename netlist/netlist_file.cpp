/*
 * Loads a whole file into memory under a size limit. The lower function never throws and reports
 * failure through errno; the upper one turns that errno into an exception message. Type and size
 * are taken from the open descriptor, so they describe the very file that is then read.
 */
#include "netlist/netlist_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace cvn {

bool read_netlist_file(const std::string& path, std::string* text, std::size_t largest_bytes) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return false;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > largest_bytes) {
    ::close(fd);
    errno = EFBIG;
    return false;
  }
  try {
    text->clear();
    text->reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        // close may change errno, so the read's own error is saved first and put back after it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
      }
      // The size from fstat is only a first check: a file that grows while it is read is stopped
      // here, before the append.
      if (text->size() + static_cast<std::size_t>(got) > largest_bytes) {
        ::close(fd);
        errno = EFBIG;
        return false;
      }
      text->append(buffer, static_cast<std::size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    // reserve or append threw; the function is noexcept, so the exception ends here as an error
    // code.
    errno = ENOMEM;
    return false;
  }
  ::close(fd);
  return true;
}

std::string read_netlist_text(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("netlist_path must not be empty");
  std::string text;
  if (!read_netlist_file(path, &text)) {
    // Saved at once, because building the message strings may change errno.
    const int error = errno;
    if (error == ENOENT) throw std::invalid_argument("netlist not found: " + path);
    throw std::invalid_argument("cannot read netlist " + path + ": " +
                                (error == EINVAL ? std::string("not a regular file")
                                 : error == EFBIG ? "larger than " +
                                                        std::to_string(kLargestNetlistBytes >> 20) + " MiB"
                                                  : std::string(std::strerror(error))));
  }
  return text;
}

}  // namespace cvn
