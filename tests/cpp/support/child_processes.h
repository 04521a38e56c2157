#pragma once

// Lists the live (not yet reaped or still running) children of this process,
// so that a test can check that nothing it started was left behind.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

}  // namespace cvn::testing
