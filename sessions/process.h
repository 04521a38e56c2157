#pragma once

// The POSIX process primitives both simulator sessions share: starting a
// child without copying the host's address space, waiting for it with a
// deadline, and ending it with an escalation that always reaps.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace cvn::process {

using Clock = std::chrono::steady_clock;

struct SpawnOptions {
  // argv[0] is the program to run; the rest are its arguments.
  std::vector<std::string> argv;
  // The child changes into this directory before it executes; empty: it stays.
  std::string work_dir;
  // Look argv[0] up in PATH when it has no "/" (execvp rules); otherwise run it as given.
  bool search_path = false;
  // Descriptors that become the child's standard streams; -1 gives /dev/null
  // (and for stderr_fd, the same as stdout_fd). They may be close-on-exec.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors for the child: {descriptor here, number in the child},
  // set up after the standard streams. No descriptor here may be one of the
  // numbers in the child (each mapping would overwrite the next one's source).
  std::vector<std::pair<int, int>> extra_fds;
};

struct SpawnResult {
  pid_t pid = -1;  // the child, leader of a process group of its own; -1 when nothing runs
  int error = 0;   // errno of the failure when pid is -1
  // True when the failure was entering work_dir rather than executing the program.
  bool work_dir_failed = false;
};

// Starts a child with posix_spawn: no copy of the host's page tables (a
// Python host may hold gigabytes), default signal dispositions and an empty
// signal mask, its own process group. Never throws.
[[nodiscard]] SpawnResult spawn(const SpawnOptions& options) noexcept;

enum class WaitState {
  EXITED,     // reaped; status holds the waitpid status
  RUNNING,    // the deadline passed and the child still runs
  NOT_CHILD,  // the pid is not (any more) a child of this process
  FAILED,     // waiting failed; error holds errno
};

struct WaitResult {
  WaitState state = WaitState::FAILED;
  int status = 0;  // waitpid status when EXITED
  int error = 0;   // errno when FAILED
};

// Waits until the child ends or the deadline passes, whichever is first. It
// sleeps on a pidfd where the kernel offers one, so it returns as soon as the
// child exits, and polls otherwise. A deadline in the past polls once.
[[nodiscard]] WaitResult wait_until(pid_t pid, Clock::time_point deadline) noexcept;

// As wait_until, but an ended child is left unreaped (EXITED with status 0):
// until it is reaped its pid and process group cannot be reused, so another
// thread may still signal them safely. Reap it with wait_until afterwards.
[[nodiscard]] WaitResult wait_exit_until(pid_t pid, Clock::time_point deadline) noexcept;

// Blocking wait, repeated on interruption.
[[nodiscard]] WaitResult wait_blocking(pid_t pid) noexcept;

// Sends SIGTERM to the child's process group, waits up to grace for the
// child, then SIGKILLs the group and reaps the child. Always reaps.
void terminate_group(pid_t pid, std::chrono::milliseconds grace) noexcept;

// SIGKILLs the child's process group and reaps the child.
void kill_group(pid_t pid) noexcept;

// The shell's convention for a wait status: the exit status, or 128 plus the
// signal number for a death by signal; -1 for anything else.
[[nodiscard]] int exit_code_of(int wait_status) noexcept;

// A pipe whose both ends are close-on-exec, so no other child inherits them.
// Returns false with errno set on failure.
[[nodiscard]] bool make_pipe(int fds[2]) noexcept;

// Closes fd (if >= 0) and sets it to -1.
void close_fd(int& fd) noexcept;

// Makes a relative path absolute against the current directory; an absolute
// or empty path is returned unchanged. No other normalisation.
[[nodiscard]] std::string absolute_path(const std::string& path);

// strerror text of an errno value.
[[nodiscard]] std::string error_text(int error_number);

}  // namespace cvn::process
