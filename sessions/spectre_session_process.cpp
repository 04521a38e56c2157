// The Spectre session's process side: workspace, launch, pipes, line reading
// with time limits, the remembered output, the start-up handshake and the end
// of the process.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "discovery/simulator_discovery.h"
#include "sessions/process.h"
#include "sessions/spectre_session.h"

namespace cvn {
namespace {

constexpr const char* kHandshakeMarker = "Entering Skill interactive front end";
constexpr const char* kCircuitHandleRequest = "(setq top (sclGetCircuit \"\"))\n";
constexpr const char* kQuitRequest = "(sclQuit)\n";
constexpr std::size_t kRecentOutputLines = 12;
constexpr std::chrono::seconds kDefaultTimeout{60};
constexpr std::chrono::milliseconds kReadWait{1000};
constexpr std::chrono::milliseconds kQuitGrace{2000};

std::chrono::seconds effective_timeout(std::chrono::seconds timeout) {
  return timeout.count() <= 0 ? kDefaultTimeout : timeout;
}

ResultFormat detect_netlist_result_format(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ResultFormat::UNKNOWN;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("rawfmt=psfascii") != std::string::npos) return ResultFormat::PSF_ASCII;
  if (text.find("rawfmt=psfbin") != std::string::npos) return ResultFormat::BIN_PSF;
  return ResultFormat::UNKNOWN;
}

// Errors of posix_spawn that mean "this program cannot be executed"; the
// child of a fork/exec launcher would have ended with status 127 for them.
bool is_exec_failure(int error) {
  switch (error) {
    case ENOENT:
    case EACCES:
    case ENOEXEC:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ETXTBSY:
    case EISDIR:
    case E2BIG:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Writes with SIGPIPE blocked in this thread. A Spectre process that has
// gone must make the write fail with EPIPE, not kill the host: a C++ host
// keeps the default SIGPIPE disposition, and MSG_NOSIGNAL does not apply to
// pipes. A SIGPIPE raised by our own write is consumed before the mask is
// restored; one that was already pending is left alone.
bool write_all_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  if (::pthread_sigmask(SIG_BLOCK, &sigpipe_only, &old_mask) != 0) return false;

  bool ok = true;
  bool broken_pipe = false;
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      ok = false;
      break;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }

  if (broken_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

}  // namespace

SpectreSession::SpectreSession(std::uint64_t worker_id, EvaluatorOptions options,
                               std::string work_dir)
    : worker_id_(worker_id),
      options_(std::move(options)),
      work_dir_(std::move(work_dir)),
      snapshots_(work_dir_) {}

SpectreSession::~SpectreSession() { stop(true); }

void SpectreSession::stop(bool graceful) noexcept { discard_process(graceful); }

void SpectreSession::prepare_workspace() const {
  const std::string failure = "failed to create Spectre worker directory: " + work_dir_;
  if (work_dir_.empty()) throw std::runtime_error(failure);
  std::string prefix = work_dir_.front() == '/' ? "/" : "";
  std::size_t begin = 0;
  while (begin <= work_dir_.size()) {
    std::size_t end = work_dir_.find('/', begin);
    if (end == std::string::npos) end = work_dir_.size();
    if (end > begin) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(work_dir_, begin, end - begin);
      if (::mkdir(prefix.c_str(), 0775) != 0 && errno != EEXIST) {
        throw std::runtime_error(failure + "; error=" + process::error_text(errno));
      }
    }
    begin = end + 1;
  }
}

void SpectreSession::launch_process() {
  const SimulatorInfo info = find_simulator(SimulatorKind::SPECTRE);
  // The child runs in work_dir, so every path it is handed must not depend
  // on the host's current directory.
  const std::string program = info.found ? process::absolute_path(info.executable) : "spectre";
  const std::string absolute_work_dir = process::absolute_path(work_dir_);

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (!process::make_pipe(input)) {
    throw std::runtime_error("failed to create Spectre stdin pipe; error=" +
                             process::error_text(errno));
  }
  if (!process::make_pipe(output)) {
    const int error = errno;
    process::close_fd(input[0]);
    process::close_fd(input[1]);
    throw std::runtime_error("failed to create Spectre stdout pipe; error=" +
                             process::error_text(error));
  }

  process::SpawnOptions spawn_options;
  spawn_options.argv = {program, process::absolute_path(options_.netlist_path), "+interactive",
                        "-64", "-o", absolute_work_dir};
  spawn_options.work_dir = absolute_work_dir;
  spawn_options.search_path = true;
  spawn_options.stdin_fd = input[0];
  spawn_options.stdout_fd = output[1];
  spawn_options.stderr_fd = output[1];
  process::SpawnResult spawned = process::spawn(spawn_options);
  if (spawned.pid < 0 && spawned.work_dir_failed) {
    // A directory that cannot be entered does not stop the launch; Spectre
    // still gets work_dir as its output directory.
    spawn_options.work_dir.clear();
    spawned = process::spawn(spawn_options);
  }
  process::close_fd(input[0]);
  process::close_fd(output[1]);
  if (spawned.pid < 0) {
    process::close_fd(input[1]);
    process::close_fd(output[0]);
    // A bare "spectre" that PATH does not hold: say how to point at one.
    const std::string reason =
        !info.found && spawned.error == ENOENT
            ? std::string("; error=spectre executable was not found; set CORVANTIDE_SPECTRE or "
                          "update PATH")
            : "; error=" + process::error_text(spawned.error);
    if (is_exec_failure(spawned.error)) {
      throw std::runtime_error("Spectre exited before interactive handshake; recent_output=" +
                               recent_output_text() + reason);
    }
    throw std::runtime_error("failed to fork Spectre process" + reason);
  }
  pid_ = spawned.pid;
  process_group_ = spawned.pid;
  stdin_fd_ = input[1];
  stdout_fd_ = output[0];
  // Killed at once when the run that launches it was interrupted; the
  // handshake then fails and the run ends.
  (void)child_.set(pid_);
}

process::WaitResult SpectreSession::wait_child_until(Clock::time_point deadline) noexcept {
  process::WaitResult waited = process::wait_exit_until(pid_, deadline);
  if (waited.state == process::WaitState::EXITED) {
    child_.clear();
    waited = process::wait_blocking(pid_);
  } else if (waited.state == process::WaitState::NOT_CHILD) {
    child_.clear();
  }
  return waited;
}

bool SpectreSession::write_command(const std::string& command) {
  if (stdin_fd_ < 0) return false;
  if (command.empty()) return true;
  return write_all_without_sigpipe(stdin_fd_, command.data(), command.size());
}

SpectreSession::ReadOutcome SpectreSession::read_line_until(Clock::time_point deadline,
                                                            std::chrono::milliseconds per_byte,
                                                            std::string* line) {
  if (line == nullptr || stdout_fd_ < 0) return ReadOutcome::FAILED;
  line->clear();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return ReadOutcome::TIMED_OUT;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto wait = std::min(per_byte, left);
    pollfd entry{stdout_fd_, POLLIN, 0};
    const int polled = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::FAILED;
    }
    if (polled == 0) {
      // A fresh wait for every byte: only a silence of per_byte ends the line.
      if (wait < per_byte) continue;  // the deadline check above ends it
      return ReadOutcome::TIMED_OUT;
    }
    char byte = 0;
    const ssize_t got = ::read(stdout_fd_, &byte, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadOutcome::FAILED;
    }
    if (got == 0) return line->empty() ? ReadOutcome::END_OF_FILE : ReadOutcome::LINE;
    if (byte == '\n') return ReadOutcome::LINE;
    if (byte != '\r') line->push_back(byte);
  }
}

bool SpectreSession::read_line_with_timeout(int timeout_seconds, std::string* line) {
  const auto per_byte = std::chrono::milliseconds(std::max(timeout_seconds, 0) * 1000LL);
  return read_line_until(Clock::time_point::max(), per_byte, line) == ReadOutcome::LINE;
}

void SpectreSession::await_exit_after_eof(Clock::time_point deadline) noexcept {
  if (pid_ <= 0) return;
  const auto until = std::min(deadline, Clock::now() + kReadWait);
  const process::WaitResult waited = wait_child_until(until);
  if (waited.state == process::WaitState::EXITED ||
      waited.state == process::WaitState::NOT_CHILD) {
    pid_ = -1;
    ready_ = false;
  }
}

void SpectreSession::remember_output(std::string line) {
  if (line.empty()) return;
  recent_output_.push_back(std::move(line));
  if (recent_output_.size() > kRecentOutputLines) recent_output_.erase(recent_output_.begin());
}

std::string SpectreSession::recent_output_text() const {
  std::string text;
  for (std::size_t i = 0; i < recent_output_.size(); ++i) {
    if (i > 0) text += " | ";
    text += recent_output_[i];
  }
  return text.empty() ? "no output" : text;
}

bool SpectreSession::process_exited() {
  if (pid_ <= 0) return true;
  const process::WaitResult polled = wait_child_until(Clock::now());
  if (polled.state == process::WaitState::EXITED ||
      polled.state == process::WaitState::NOT_CHILD) {
    pid_ = -1;
    ready_ = false;
    return true;
  }
  return false;
}

void SpectreSession::discard_process(bool graceful) noexcept {
  if (graceful && ready_ && stdin_fd_ >= 0) (void)write_command(kQuitRequest);
  if (pid_ > 0) {
    const process::WaitResult waited = wait_child_until(Clock::now() + kQuitGrace);
    if (waited.state == process::WaitState::RUNNING ||
        waited.state == process::WaitState::FAILED) {
      child_.clear();
      // The kill goes to the whole group: a launcher script that started the
      // simulator as its child must not leave that child behind.
      process::kill_group(pid_);
    }
  }
  // Whatever the child started in its group has lost its owner; end it too.
  if (process_group_ > 0) ::kill(-process_group_, SIGKILL);
  child_.clear();
  process::close_fd(stdin_fd_);
  process::close_fd(stdout_fd_);
  pid_ = -1;
  process_group_ = -1;
  ready_ = false;
}

void SpectreSession::wait_for_handshake() {
  const auto deadline =
      Clock::now() + effective_timeout(std::chrono::seconds(options_.timeout_seconds));
  std::string line;
  for (;;) {
    if (Clock::now() >= deadline) {
      throw std::runtime_error("Spectre handshake timed out; recent_output=" +
                               recent_output_text());
    }
    const ReadOutcome outcome = read_line_until(deadline, kReadWait, &line);
    if (outcome == ReadOutcome::LINE) {
      const bool marker = line.find(kHandshakeMarker) != std::string::npos;
      remember_output(std::move(line));
      if (marker) return;
      continue;
    }
    if (outcome == ReadOutcome::END_OF_FILE) await_exit_after_eof(deadline);
    if (pid_ > 0) {
      const process::WaitResult polled = wait_child_until(Clock::now());
      if (polled.state == process::WaitState::EXITED) pid_ = -1;
    }
    if (pid_ <= 0) {
      throw std::runtime_error("Spectre exited before interactive handshake; recent_output=" +
                               recent_output_text());
    }
  }
}

void SpectreSession::start() {
  if (ready_) return;
  // A start-up can be interrupted like a run: a slow licence check or a hung
  // banner must not hold up a stopped batch.
  const InterruptibleChild::RunScope start_scope(child_);
  result_format_ = options_.result_format;
  if (result_format_ == ResultFormat::UNKNOWN) {
    result_format_ = detect_netlist_result_format(options_.netlist_path);
  }
  prepare_workspace();
  launch_process();
  try {
    wait_for_handshake();
    if (!write_command(kCircuitHandleRequest)) {
      throw std::runtime_error("failed to initialize Spectre circuit handle");
    }
  } catch (...) {
    discard_process(false);
    if (child_.interrupted()) throw std::runtime_error("interrupted: the Spectre start-up was stopped");
    throw;
  }
  ready_ = true;
}

}  // namespace cvn
