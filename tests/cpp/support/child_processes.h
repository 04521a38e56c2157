#pragma once

// Test helpers for process hygiene: which children this process still has,
// whether another process is gone, a scoped working directory and a scoped
// standard input.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cvn::testing {

// Pids listed in /proc/self/task/*/children (running or zombie children of any thread).
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
    pid_t pid = 0;
    while (children >> pid) pids.push_back(pid);
  }
  ::closedir(tasks);
  return pids;
}

// Empty when this process has no child left; otherwise a description of what is left.
// waitpid(-1, WNOHANG) answers ECHILD only when there is no child at all.
inline std::string leftover_children() {
  std::string report;
  for (pid_t pid : child_pids()) report += " " + std::to_string(pid);
  int status = 0;
  const pid_t waited = ::waitpid(-1, &status, WNOHANG);
  if (waited == 0) report += " (a child is still running)";
  if (waited > 0) report += " (reaped a leftover zombie " + std::to_string(waited) + ")";
  if (waited < 0 && errno != ECHILD) report += " (waitpid failed)";
  return report;
}

// True once pid no longer exists or is a zombie awaiting its new parent; waits up to limit.
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    char state = '?';
    if (FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      if (std::fscanf(stat, "%*d %*s %c", &state) != 1) state = '?';
      std::fclose(stat);
    }
    if (state == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Changes the process's working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) throw std::runtime_error("getcwd failed");
    old_ = buffer;
    if (::chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed: " + path);
  }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// Replaces standard input for the scope with a pipe that holds text, so a
// child that inherited the host's input would read it.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to pipe failed");
    }
    ::close(fds[1]);
    // Kept close-on-exec so the child sees only the pipe.
    saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~ScopedStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace cvn::testing
