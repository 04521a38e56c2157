#pragma once

// Lists the live (not yet reaped or still running) children of this process,
// so that a test can check that nothing it started was left behind; and a
// scoped working directory and standard input for tests of child processes.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cvn::testing {

// Fields 3 (state) and 4 (ppid) of /proc/<pid>/stat; false when the process is gone.
inline bool read_proc_stat(int pid, char* state, int* parent) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return false;
  // The command name may contain blanks; it ends at the last ')'.
  char buffer[1024] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, stat);
  std::fclose(stat);
  const std::string text(buffer, got);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  return std::sscanf(text.c_str() + close + 1, " %c %d", state, parent) == 2;
}

// Children of this process, zombies included.
inline std::vector<int> child_processes() {
  std::vector<int> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const int self = static_cast<int>(::getpid());
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char state = '?';
    int parent = -1;
    if (read_proc_stat(static_cast<int>(pid), &state, &parent) && parent == self) {
      children.push_back(static_cast<int>(pid));
    }
  }
  ::closedir(proc);
  return children;
}

// True when pid no longer runs (gone, or a zombie waiting for its new parent).
// Waits up to timeout for that, since a reparented process is reaped late.
inline bool process_is_gone(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char state = '?';
    int parent = -1;
    if (!read_proc_stat(pid, &state, &parent) || state == 'Z' || state == 'X') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Empty when this process has no child left, running or zombie; otherwise
// what is left. waitpid(-1, WNOHANG) answers ECHILD only when there is none.
inline std::string leftover_children() {
  std::string report;
  for (int pid : child_processes()) report += " " + std::to_string(pid);
  int status = 0;
  const pid_t waited = ::waitpid(-1, &status, WNOHANG);
  if (waited == 0) report += " (a child is still running)";
  if (waited > 0) report += " (reaped a leftover zombie " + std::to_string(waited) + ")";
  if (waited < 0 && errno != ECHILD) report += " (waitpid failed)";
  return report;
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
