/*
 * Looks for a simulator executable, first at the path in its environment variable and then in the
 * PATH folders in order, and stops at the first file that qualifies. An ngspice hit is then run
 * once as a child process, and the start of what it prints is searched for a version number. A
 * failed probe leaves the version empty, but the simulator still counts as found. The report
 * renders both searches as text, and no search result is kept between calls.
 */
#include "discovery/simulator_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string_view>
#include <vector>

#include <poll.h>

#include "sessions/process.h"

namespace cvn {
namespace {

// How long the version probe may take before the executable is killed: a
// stand-in that never finishes its banner must not hang doctor() or a start.
constexpr std::chrono::seconds kVersionProbeLimit{5};
constexpr std::size_t kVersionProbeBytes = 511;

std::vector<std::string_view> executable_names(SimulatorKind kind) {
  switch (kind) {
    case SimulatorKind::SPECTRE: return {"spectre"};
    case SimulatorKind::NGSPICE: return {"ngspice_con", "ngspice"};
  }
  return {};
}

// stat follows symbolic links, so a link to an executable passes, while a folder, whose execute
// bits mean search permission, is turned away by S_ISREG. One of the three execute bits is enough;
// whether it applies to this user isn't asked.
bool qualifies(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Runs path --version with stdout on a pipe and stderr discarded, reading at
// most 511 bytes before the time limit; the child is always reaped.
std::string probe_version(const std::string& path) {
  int fds[2];
  if (!process::make_pipe(fds)) return "";
  process::SpawnOptions options;
  // The path goes to the OS as the program; no shell ever sees it. A relative
  // path is made absolute so that it names the file that was tested.
  options.argv = {process::absolute_path(path), "--version"};
  options.stdout_fd = fds[1];
  options.stderr_fd = -1;
  const process::SpawnResult child = process::spawn(options);
  // The parent's copy of the write end must go, or read would not see end of file when the child
  // exits and the loop would wait until the deadline.
  process::close_fd(fds[1]);
  if (child.pid <= 0) {
    process::close_fd(fds[0]);
    return "";
  }
  const auto deadline = process::Clock::now() + kVersionProbeLimit;
  std::string captured;
  char buffer[kVersionProbeBytes];
  while (captured.size() < kVersionProbeBytes) {
    // Rounded up, so that a last 0.4 ms polls for 1 ms instead of becoming 0 and ending the loop
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - process::Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Asks only for the room left under the limit: with 500 bytes captured it reads at most 11, so
    // captured never passes 511.
    const ssize_t n = ::read(fds[0], buffer, kVersionProbeBytes - captured.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.append(buffer, static_cast<std::size_t>(n));
  }
  process::close_fd(fds[0]);
  const process::WaitResult waited = process::wait_until(child.pid, deadline);
  if (waited.state == process::WaitState::RUNNING || waited.state == process::WaitState::FAILED) {
    process::kill_group(child.pid);
    // Past the deadline the captured text is dropped. A FAILED wait before the deadline still goes
    // on to parse it.
    if (process::Clock::now() >= deadline) return "";  // never finished its banner
  }
  return parse_ngspice_version(captured);
}

SimulatorInfo make_found(SimulatorKind kind, const std::string& path, const char* source) {
  SimulatorInfo info;
  info.kind = kind;
  info.found = true;
  info.executable = path;
  info.source = source;
  if (kind == SimulatorKind::NGSPICE) info.version = probe_version(path);
  return info;
}

void render_section(std::string& out, SimulatorKind kind, const char* title) {
  const SimulatorInfo info = find_simulator(kind);
  out += "[";
  out += title;
  out += "]\n";
  if (info.found) {
    out += "  found: yes\n";
    out += "  executable: " + info.executable + "\n";
    out += "  source: " + info.source + "\n";
    out += "  version: " + (info.version.empty() ? std::string("(unavailable)") : info.version) +
           "\n";
  } else {
    out += "  found: no\n";
    out += std::string("  env var: ") + simulator_env_var(kind) + "\n";
    out += "  suggestion: add the simulator to PATH or set the env var above\n";
  }
}

}  // namespace

const char* simulator_env_var(SimulatorKind kind) noexcept {
  switch (kind) {
    case SimulatorKind::SPECTRE: return "CORVANTIDE_SPECTRE";
    case SimulatorKind::NGSPICE: return "CORVANTIDE_NGSPICE";
  }
  return "";
}

SimulatorInfo find_simulator(SimulatorKind kind) {
  const char* variable = std::getenv(simulator_env_var(kind));
  // A variable that is unset, empty or names a file that doesn't qualify falls through to PATH
  // without an error.
  if (variable != nullptr && *variable != '\0' && qualifies(variable)) {
    return make_found(kind, variable, "env");
  }
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return {};
  const std::string_view path_list(path_env);
  std::size_t begin = 0;
  // begin moves one past each colon: for "/a:/b" (size 5) it goes 0, 3, 6, and 6 ends the loop.
  while (begin <= path_list.size()) {
    std::size_t end = path_list.find(':', begin);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string entry(path_list.substr(begin, end - begin));
    begin = end + 1;
    if (entry.empty()) continue;  // an empty entry does not mean the current directory
    // Both names are tried in one folder before the next, so an ngspice in an early folder wins
    // over an ngspice_con in a later one.
    for (std::string_view name : executable_names(kind)) {
      std::string candidate = entry;
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (qualifies(candidate)) return make_found(kind, candidate, "path");
    }
  }
  return {};
}

std::string parse_ngspice_version(const std::string& banner) {
  static const std::regex patterns[] = {
      std::regex(R"(ngspice[\s-]?([0-9]+(?:\.[0-9]+)?))",
                 std::regex::ECMAScript | std::regex::icase),
      std::regex(R"(revision[=:\s]+([0-9]+(?:\.[0-9]+)?))",
                 std::regex::ECMAScript | std::regex::icase),
      std::regex(R"(([0-9]+(?:\.[0-9]+){1,2}))", std::regex::ECMAScript),
  };
  // The order goes from specific to loose, and the first pattern that matches anywhere decides:
  // "ngspice-36" gives "36" at once. The last pattern needs a dot, so a bare year such as 2024
  // isn't taken for a version.
  for (const std::regex& pattern : patterns) {
    std::smatch match;
    if (std::regex_search(banner, match, pattern)) return match[1].str();
  }
  return "";
}

std::string doctor_report() {
  std::string out;
  render_section(out, SimulatorKind::SPECTRE, "Spectre");
  out += "\n";
  render_section(out, SimulatorKind::NGSPICE, "Ngspice");
  return out;
}

}  // namespace cvn
