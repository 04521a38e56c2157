#pragma once

// The memory a worker hands a case's vectors to its host through: one
// memfd per slot, made by the host, passed to each worker it starts on
// descriptor kVectorFd, and mapped by both. The worker copies the vectors'
// values into it, one after the other, and then sends the RESULT frame,
// which holds their counts only; the host copies them out once it has that
// frame, before it sends the next RUN. The pipe orders the two: the worker
// writes the region only between a RUN and its RESULT, the host reads it
// only between that RESULT and the next RUN.
//
// The host seals the file against shrinking, so a mapping never loses
// pages under its reader (no SIGBUS); the worker only grows it, and the host
// maps no more than the file's size it sees itself. Header-only: the worker
// and the host session include it both.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace cvn::worker_protocol {

// The descriptor the worker finds the region on.
inline constexpr int kVectorFd = 5;

// A mapping of the region, grown on demand; the worker's writable, the host's read-only.
class SharedVectors {
 public:
  SharedVectors() = default;
  SharedVectors(const SharedVectors&) = delete;
  SharedVectors& operator=(const SharedVectors&) = delete;
  ~SharedVectors() { reset(); }

  // The host: a fresh, empty, shrink-sealed region. False with errno set.
  [[nodiscard]] bool create() {
    reset();
    const int made = ::memfd_create("corvantide-vectors", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) return false;
    // Above the descriptors a worker gets (0 to kVectorFd), so that placing
    // them in the child cannot clobber this one.
    fd_ = ::fcntl(made, F_DUPFD_CLOEXEC, 10);
    ::close(made);
    if (fd_ < 0 || ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      const int saved = errno;
      reset();
      errno = saved;
      return false;
    }
    writable_ = false;
    return true;
  }
  // The worker: the region it was started with, if any.
  [[nodiscard]] bool attach(int fd) {
    reset();
    if (::fcntl(fd, F_GETFD) < 0) return false;
    fd_ = fd;
    writable_ = true;
    return true;
  }

  [[nodiscard]] int fd() const noexcept { return fd_; }

  // The worker: at least bytes of writable memory at the region's start,
  // growing the file (never shrinking it) when it is smaller; nullptr when it
  // cannot grow (memory is short): the values then go through the pipe.
  [[nodiscard]] char* writable(std::size_t bytes) {
    if (!writable_ || fd_ < 0) return nullptr;
    if (bytes > mapped_) {
      struct stat info {};
      if (::fstat(fd_, &info) != 0) return nullptr;
      std::size_t size = static_cast<std::size_t>(info.st_size);
      if (size < bytes) {
        // Grown in large steps: a batch's cases are of one size, so this happens once or twice.
        size = round_up(bytes + bytes / 4);
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return nullptr;
      }
      if (!map(size, PROT_READ | PROT_WRITE)) return nullptr;
    }
    return data_;
  }

  // The host: the region's first bytes, mapped read-only; nullptr when the
  // file is smaller than that (a worker that claims more than it wrote).
  [[nodiscard]] const char* readable(std::size_t bytes) {
    if (fd_ < 0) return nullptr;
    static const char kNothing = 0;
    if (bytes == 0) return data_ != nullptr ? data_ : &kNothing;
    if (bytes > mapped_) {
      struct stat info {};
      if (::fstat(fd_, &info) != 0 || static_cast<std::size_t>(info.st_size) < bytes) return nullptr;
      if (!map(static_cast<std::size_t>(info.st_size), PROT_READ)) return nullptr;
    }
    return data_;
  }

  // Gives back the mapping (not the file), e.g. after a batch of large cases.
  void unmap() noexcept {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    mapped_ = 0;
  }

  void reset() noexcept {
    unmap();
    // The worker's descriptor is its process's for life; the host's is its own to close.
    if (fd_ >= 0 && !writable_) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::size_t round_up(std::size_t bytes) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    return (bytes + kStep - 1) / kStep * kStep;
  }
  bool map(std::size_t size, int protection) {
    unmap();
    void* mapped = ::mmap(nullptr, size, protection, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) return false;
    data_ = static_cast<char*>(mapped);
    mapped_ = size;
    return true;
  }

  int fd_ = -1;
  bool writable_ = false;
  char* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace cvn::worker_protocol
