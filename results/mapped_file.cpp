/*
 * Makes a regular file's content available as one block of memory, copied to the heap when it is
 * smaller than read_below_bytes and mapped otherwise. The flag mapped_ records which, because
 * release must undo each in its own way. Ownership moves with the object, and failures come back
 * as an error Result carrying the system's message.
 */
#include "results/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace cvn {
namespace {

std::string error_text(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace

void MappedFile::release() noexcept {
  // Null means nothing is owned, so releasing an empty or moved-from object does nothing.
  if (data_ == nullptr) return;
  if (mapped_) {
    (void)::munmap(data_, size_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check, self-assignment would free the block and then keep none of it.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Result<MappedFile> MappedFile::open(const std::string& path) noexcept {
  // Building the message strings can throw, and an exception leaving a noexcept function would end
  // the program.
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, since building the message or closing the descriptor may change errno.
      const int error = errno;
      return make_error<MappedFile>(ResultStatus::FILE_NOT_FOUND,
                                    "cannot open " + path + ": " + error_text(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      (void)::close(fd);
      return make_error<MappedFile>(ResultStatus::INVALID_INPUT, "cannot stat " + path + ": " + error_text(error));
    }
    if (!S_ISREG(status.st_mode)) {
      (void)::close(fd);
      return make_error<MappedFile>(ResultStatus::INVALID_INPUT, path + " is not a regular file");
    }
    MappedFile file;
    // An empty file takes neither branch, as mmap refuses length 0; it succeeds with null data and
    // size 0. A file of exactly read_below_bytes is mapped.
    if (status.st_size > 0 && static_cast<std::size_t>(status.st_size) < read_below_bytes) {
      const auto size = static_cast<std::size_t>(status.st_size);
      file.data_ = ::operator new(size, std::nothrow);
      if (file.data_ == nullptr) {
        (void)::close(fd);
        return make_error<MappedFile>(ResultStatus::INVALID_INPUT, "out of memory reading " + path);
      }
      std::size_t got = 0;
      while (got < size) {
        // A read may return less than asked: after 4096 of 10000 bytes, the next one asks for 5904
        // at offset 4096. On an error return, file's destructor frees the block.
        const ssize_t n = ::read(fd, static_cast<char*>(file.data_) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int error = errno;
          (void)::close(fd);
          return make_error<MappedFile>(ResultStatus::INVALID_INPUT, "cannot read " + path + ": " + error_text(error));
        }
        if (n == 0) break;  // the file shrank since fstat: what is there is what it holds
        got += static_cast<std::size_t>(n);
      }
      // The count really read, so bytes never filled stay outside the reported size.
      file.size_ = got;
    } else if (status.st_size > 0) {
      const auto size = static_cast<std::size_t>(status.st_size);
      void* const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        const int error = errno;
        (void)::close(fd);
        return make_error<MappedFile>(ResultStatus::INVALID_INPUT, "cannot map " + path + ": " + error_text(error));
      }
      // The readers go through the file once, front to back.
      (void)::madvise(data, size, MADV_SEQUENTIAL);
      // Stored only after the check, because MAP_FAILED is not null and release would try to unmap
      // it.
      file.data_ = data;
      file.size_ = size;
      file.mapped_ = true;
    }
    // The mapping stays valid without the descriptor.
    (void)::close(fd);
    return make_ok(std::move(file));
  } catch (const std::bad_alloc&) {
    return make_error<MappedFile>(ResultStatus::INVALID_INPUT, "out of memory reading " + path);
  }
}

}  // namespace cvn
