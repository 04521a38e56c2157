#include "sessions/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace cvn::process {
namespace {

void sleep_for(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() <= 0) return;
  timespec request{};
  request.tv_sec = static_cast<time_t>(duration.count() / 1000000000);
  request.tv_nsec = static_cast<long>(duration.count() % 1000000000);
  timespec remaining{};
  // An interrupted sleep continues with the time that is left.
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Reaps the child when reap is set; otherwise only tells whether it has ended.
WaitResult poll_once(pid_t pid, bool reap = true) noexcept {
  if (!reap) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == pid ? WaitResult{WaitState::EXITED, 0, 0}
                                  : WaitResult{WaitState::RUNNING, 0, 0};
      }
      if (errno == EINTR) continue;
      if (errno == ECHILD) return WaitResult{WaitState::NOT_CHILD, 0, ECHILD};
      return WaitResult{WaitState::FAILED, 0, errno};
    }
  }
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return WaitResult{WaitState::EXITED, status, 0};
    if (reaped == 0) return WaitResult{WaitState::RUNNING, 0, 0};
    if (errno == EINTR) continue;
    if (errno == ECHILD) return WaitResult{WaitState::NOT_CHILD, 0, ECHILD};
    return WaitResult{WaitState::FAILED, 0, errno};
  }
}

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Sleeps on a pidfd where the kernel offers one, and polls otherwise.
WaitResult wait_for_child(pid_t pid, Clock::time_point deadline, bool reap) noexcept {
  WaitResult result = poll_once(pid, reap);
  if (result.state != WaitState::RUNNING || Clock::now() >= deadline) return result;

  const int pidfd = open_pidfd(pid);
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60));
      const int ready = ::poll(&entry, 1, wait_ms);
      if (ready < 0 && errno != EINTR) {
        const int error = errno;
        ::close(pidfd);
        return WaitResult{WaitState::FAILED, 0, error};
      }
    } else {
      // No pidfd: poll with a short back-off capped at 20 ms.
      sleep_for(std::min<std::chrono::nanoseconds>(backoff, deadline - now));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
    }
    result = poll_once(pid, reap);
    if (result.state != WaitState::RUNNING) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  if (result.state == WaitState::RUNNING) result = poll_once(pid, reap);
  return result;
}

bool is_enterable_directory(const std::string& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

SpawnResult spawn(const SpawnOptions& options) noexcept {
  SpawnResult result;
  if (options.argv.empty() || options.argv.front().empty()) {
    result.error = ENOENT;
    return result;
  }
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
    result.error = error;
    return result;
  }
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    result.error = error;
    return result;
  }

  int error = 0;
  auto redirect = [&](int fd, int target, int open_flags) {
    if (error != 0) return;
    if (fd >= 0) {
      error = ::posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      error = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
    }
  };
  redirect(options.stdin_fd, STDIN_FILENO, O_RDONLY);
  redirect(options.stdout_fd, STDOUT_FILENO, O_WRONLY);
  if (error == 0) {
    if (options.stderr_fd >= 0) {
      error = ::posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
    } else {
      // Standard error follows standard output (dup2 of the child's own fd 1).
      error = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
  }
  for (const auto& [source, target] : options.extra_fds) {
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, source, target);
  }
  if (error == 0 && !options.work_dir.empty()) {
    error = ::posix_spawn_file_actions_addchdir_np(&actions, options.work_dir.c_str());
  }

  // The host may ignore or block signals (Python ignores SIGPIPE); the
  // simulator gets the defaults and an empty mask, and a process group of its
  // own so that a kill reaches everything it starts.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigfillset(&defaults);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &empty_mask);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = ::posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  pid_t pid = -1;
  if (error == 0) {
    error = options.search_path
                ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);

  if (error != 0) {
    // glibc reports a failed file action or exec as the return value and has
    // already reaped the child; tell a directory that cannot be entered from a
    // program that cannot be run, since callers map them to different statuses.
    result.error = error;
    result.work_dir_failed =
        !options.work_dir.empty() && !is_enterable_directory(options.work_dir);
    return result;
  }
  result.pid = pid;
  return result;
}

WaitResult wait_until(pid_t pid, Clock::time_point deadline) noexcept {
  return wait_for_child(pid, deadline, true);
}

WaitResult wait_exit_until(pid_t pid, Clock::time_point deadline) noexcept {
  return wait_for_child(pid, deadline, false);
}

WaitResult wait_blocking(pid_t pid) noexcept {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, 0);
    if (reaped == pid) return WaitResult{WaitState::EXITED, status, 0};
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0 && errno == ECHILD) return WaitResult{WaitState::NOT_CHILD, 0, ECHILD};
    return WaitResult{WaitState::FAILED, 0, errno};
  }
}

void terminate_group(pid_t pid, std::chrono::milliseconds grace) noexcept {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);  // in case the child left its group
  const WaitResult waited = wait_until(pid, Clock::now() + grace);
  if (waited.state == WaitState::RUNNING || waited.state == WaitState::FAILED) {
    kill_group(pid);
    return;
  }
  // The child is gone; what it started in its group goes with it.
  ::kill(-pid, SIGKILL);
}

void kill_group(pid_t pid) noexcept {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)wait_blocking(pid);
}

int exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

bool make_pipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0; }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  std::string base(buffer);
  if (base.empty() || base.back() != '/') base += '/';
  return base + path;
}

std::string error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("unknown error");
}

}  // namespace cvn::process
