#include "workers/ngspice/case_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "workers/ngspice/replies.h"

namespace cvn::worker {
namespace {

namespace protocol = cvn::worker_protocol;

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool read_byte(int fd, char* byte) {
  for (;;) {
    const ssize_t got = ::read(fd, byte, 1);
    if (got == 1) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "ngspice crashed in this case (signal " + std::to_string(signal) + ", " +
           ::strsignal(signal) + "); the worker goes on with the next case";
  }
  if (WIFEXITED(status)) {
    return "the case's ngspice process ended with status " + std::to_string(WEXITSTATUS(status)) +
           " before it answered";
  }
  return "the case's ngspice process ended before it answered";
}

}  // namespace

bool CaseChild::spawn(const WorkerSetup& setup, const CaseStart& start,
                      const LoadedCircuit& circuit, std::string* error) {
  stop();
  int down[2] = {-1, -1};
  int up[2] = {-1, -1};
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    *error = std::string("cannot make the pipes to a case's process: ") + std::strerror(errno);
    close_fd(down[0]);
    close_fd(down[1]);
    return false;
  }
  // The parent's output so far belongs in front of the child's.
  replies().flush();
  const pid_t parent = ::getpid();
  const pid_t pid = replies().fork_locked();
  if (pid < 0) {
    *error = std::string("cannot fork a process for the case: ") + std::strerror(errno);
    for (int* fd : {&down[0], &down[1], &up[0], &up[1]}) close_fd(*fd);
    return false;
  }
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    child_main(setup, start, circuit, down[0], up[1], parent);
  }
  replies().set_logging(false);
  ::close(down[0]);
  ::close(up[1]);
  pid_ = pid;
  to_child_ = down[1];
  from_child_ = up[0];
  ready_ = false;
  return true;
}

void CaseChild::child_main(const WorkerSetup& setup, const CaseStart& start, LoadedCircuit circuit,
                           int from_parent, int to_parent, pid_t parent) {
  // Dies with the parent's forking (main) thread, i.e. with the worker;
  // a parent gone before this line is caught by the check after it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  start_host_watcher();
  WorkerSetup own = setup;
  own.status_fd = to_parent;
  CaseStart current = start;
  for (;;) {
    const CaseEnd end = run_case(own, current, circuit);
    if (end == CaseEnd::NEEDS_LOAD) {
      (void)protocol::write_all(to_parent, &kNeedsLoad, 1);
      ::_exit(0);
    }
    if (end == CaseEnd::FINISHED) ::_exit(0);
    if (!protocol::write_all(to_parent, &kReady, 1)) ::_exit(0);
    char length_bytes[4];
    if (!protocol::read_exact(from_parent, length_bytes, sizeof length_bytes)) ::_exit(0);
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(length_bytes[i]);
    std::string payload(length, '\0');
    if (!protocol::read_exact(from_parent, payload.data(), payload.size())) ::_exit(0);
    CaseStart next;
    if (!decode_run_request(payload, &next.request)) ::_exit(3);
    try {
      next.choices = split_case_choices(next.request.values);
    } catch (const std::invalid_argument&) {
      (void)protocol::write_all(to_parent, &kCannotServe, 1);
      ::_exit(0);
    }
    next.commands = commands_from(*setup.deck, circuit, next.choices);
    if (!next.commands) {
      (void)protocol::write_all(to_parent, &kCannotServe, 1);
      ::_exit(0);
    }
    next.circuit_loaded = circuit.present;
    current = std::move(next);
  }
}

bool CaseChild::forward(const std::string& payload) {
  if (!ready()) return false;
  ready_ = false;
  std::string message;
  message.reserve(4 + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>(length >> shift));
  message += payload;
  return protocol::write_all(to_child_, message.data(), message.size());
}

CaseChild::Ending CaseChild::wait(std::string* message) {
  char status = 0;
  if (!read_byte(from_child_, &status)) {
    *message = reap();
    return Ending::DIED;
  }
  if (status == kNeedsLoad || status == kCannotServe) {
    (void)reap();
    return status == kNeedsLoad ? Ending::NEEDS_LOAD : Ending::CANNOT_SERVE;
  }
  const Ending ending = status == kAnsweredOk ? Ending::ANSWERED_OK : Ending::ANSWERED_FAILED;
  // The child now cleans up; it either waits for the next case or ends.
  char next = 0;
  if (read_byte(from_child_, &next) && next == kReady) {
    ready_ = true;
  } else {
    (void)reap();
  }
  return ending;
}

std::string CaseChild::reap() {
  close_fd(to_child_);
  close_fd(from_child_);
  ready_ = false;
  if (pid_ <= 0) return {};
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  pid_ = -1;
  return waited < 0 ? std::string("the case's process vanished: ") + std::strerror(errno)
                    : describe_status(status);
}

void CaseChild::stop() noexcept {
  if (pid_ <= 0) return;
  // A waiting child ends when its pipe closes; one that does not is killed.
  close_fd(to_child_);
  if (!ready_) (void)::kill(pid_, SIGKILL);
  (void)reap();
}

}  // namespace cvn::worker
