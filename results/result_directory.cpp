/*
 * Locates the folder that holds a case's results and tests whether a file looks like text. The
 * search lists one level of work_dir, collects the directories with the extension .raw and takes
 * the smallest path, falling back to work_dir itself. The text test reads the head of a file and
 * looks for a NUL byte.
 */
#include "results/result_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace cvn {

namespace fs = std::filesystem;

Result<ResultDirectory> find_result_directory(const std::string& work_dir) {
  if (work_dir.empty()) {
    return make_error<ResultDirectory>(ResultStatus::INVALID_INPUT, "work_dir must not be empty");
  }
  std::error_code ec;
  const fs::file_status status = fs::status(work_dir, ec);
  if (ec || !fs::is_directory(status)) {
    return make_error<ResultDirectory>(ResultStatus::DIRECTORY_NOT_FOUND,
                                       "work_dir does not exist or is not a directory: " + work_dir);
  }
  std::vector<fs::path> candidates;
  fs::directory_iterator it(work_dir, ec);
  for (;;) {
    // Tested before the end comparison: a failed open or increment leaves the iterator equal to
    // the end, and the scan would otherwise pass for complete.
    if (ec) {
      return make_error<ResultDirectory>(ResultStatus::PARSE_ERROR,
                                         "failed to scan result directory: " + ec.message());
    }
    if (it == fs::directory_iterator()) break;
    std::error_code entry_ec;
    // is_directory follows links: a link to a directory counts, a dangling one does not.
    if (it->is_directory(entry_ec) && !entry_ec && it->path().extension() == ".raw") {
      candidates.push_back(it->path());
    }
    it.increment(ec);
  }
  if (candidates.empty()) return make_ok(ResultDirectory{work_dir, false});
  // Directory order is the file system's; the choice must not depend on it.
  const auto first = std::min_element(candidates.begin(), candidates.end());
  return make_ok(ResultDirectory{first->string(), true});
}

}  // namespace cvn

namespace cvn::parse {

bool is_psf_ascii_file(const std::string& path) noexcept {
  // O_NONBLOCK: a FIFO must not block the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[64] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until 64 are held or the input
  // ends; EINTR retries, and another error leaves the bytes so far to decide.
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got > 0 && std::memchr(buffer, '\0', got) == nullptr;
}

}  // namespace cvn::parse
