#include "workers/ngspice/case_child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "netlist/case_resource.h"
#include "workers/ngspice/replies.h"

namespace cvn::worker {
namespace {

namespace protocol = cvn::worker_protocol;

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

std::uint32_t u32_at(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How long a child that answered a case stays awake for the next one before
// it sleeps in read. The host sends the next case as soon as it has taken
// the answer; a process that went to sleep meanwhile must then be woken,
// which on a virtual machine costs tens of microseconds a case. Yielding
// while it waits leaves the processor to any other process that needs it.
constexpr std::chrono::microseconds kAwakeForNextCase{200};

void await_next_frame() {
  const auto until = std::chrono::steady_clock::now() + kAwakeForNextCase;
  pollfd entry{protocol::kCommandFd, POLLIN, 0};
  while (::poll(&entry, 1, 0) == 0 && std::chrono::steady_clock::now() < until) ::sched_yield();
}

// The next RUN frame's payload from the host, in a child that stays; false
// at QUIT. Ends the process when the host is gone.
bool next_run(std::string* payload, ChildReport* report) {
  await_next_frame();
  char header_bytes[protocol::kHeaderBytes];
  if (!protocol::read_exact(protocol::kCommandFd, header_bytes, sizeof header_bytes)) ::_exit(0);
  protocol::Header header;
  if (!protocol::decode_header(header_bytes, &header)) ::_exit(3);
  if (header.type == protocol::FrameType::RUN) report->in_flight = 1;
  payload->resize(header.length);
  if (!protocol::read_exact(protocol::kCommandFd, payload->data(), payload->size())) ::_exit(0);
  if (header.type == protocol::FrameType::QUIT) return false;
  if (header.type != protocol::FrameType::RUN) ::_exit(3);
  return true;
}

// A spare's case from its parent: u8 retry, u32 length, payload. Ends the
// process when the parent closes the pipe.
void given_case(int from_parent, std::string* payload, bool* retry, ChildReport* report) {
  char head[5];
  if (!protocol::read_exact(from_parent, head, sizeof head)) ::_exit(0);
  report->in_flight = 1;
  *retry = head[0] != 0;
  payload->resize(u32_at(head + 1));
  if (!protocol::read_exact(from_parent, payload->data(), payload->size())) ::_exit(0);
}

}  // namespace

CaseChild::~CaseChild() {
  discard();
  reap(true);
  if (report_ != nullptr) ::munmap(report_, sizeof(ChildReport));
}

bool CaseChild::prepare(std::string* error) {
  void* page = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    *error = std::string("cannot map memory for the cases' processes: ") + std::strerror(errno);
    return false;
  }
  report_ = new (page) ChildReport();
  return true;
}

bool CaseChild::start(const WorkerSetup& setup, const CaseStart& start,
                      const LoadedCircuit& circuit, std::string* error) {
  return fork_child(setup, &start, circuit, error);
}

bool CaseChild::start_spare(const WorkerSetup& setup, const LoadedCircuit& circuit,
                            std::string* error) {
  return fork_child(setup, nullptr, circuit, error);
}

bool CaseChild::fork_child(const WorkerSetup& setup, const CaseStart* start,
                           const LoadedCircuit& circuit, std::string* error) {
  reap(true);
  int up[2] = {-1, -1};
  int down[2] = {-1, -1};
  if (::pipe2(up, O_CLOEXEC) != 0 || (start == nullptr && ::pipe2(down, O_CLOEXEC) != 0)) {
    *error = std::string("cannot make the pipes to a case's process: ") + std::strerror(errno);
    for (int* fd : {&up[0], &up[1]}) close_fd(*fd);
    return false;
  }
  report_->in_flight = start != nullptr ? 1 : 0;
  report_->last_ok = 0;
  report_->rebuild_proven = setup.rebuild_proven ? 1 : 0;
  report_->rebuilding_parent_circuit = 0;
  // The parent's output so far belongs in front of the child's.
  if (start != nullptr) replies().flush();
  const pid_t parent = ::getpid();
  const pid_t pid = replies().fork_locked();
  if (pid < 0) {
    *error = std::string("cannot fork a process for the case: ") + std::strerror(errno);
    for (int* fd : {&up[0], &up[1], &down[0], &down[1]}) close_fd(*fd);
    return false;
  }
  if (pid == 0) {
    ::close(up[0]);
    if (down[1] >= 0) ::close(down[1]);
    WorkerSetup own = setup;
    own.report = report_;
    child_main(own, start, circuit, down[0], up[1], parent);
  }
  if (start != nullptr) replies().set_logging(false);
  ::close(up[1]);
  close_fd(down[0]);
  pid_ = pid;
  ending_ = false;
  from_child_ = up[0];
  to_child_ = down[1];
  return true;
}

void CaseChild::child_main(WorkerSetup setup, const CaseStart* start, LoadedCircuit circuit,
                           int from_parent, int to_parent, pid_t parent) {
  // Dies with the parent's forking (main) thread, i.e. with the worker;
  // a parent gone before this line is caught by the check after it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  setup.status_fd = to_parent;
  CaseStart current;
  std::string payload;
  if (start != nullptr) {
    current = *start;
  } else {
    bool retry = false;
    given_case(from_parent, &payload, &retry, setup.report);
    CaseRequest request;
    std::string error;
    if (!decode_run_request(payload, &request)) ::_exit(3);
    if (plan_case(setup, circuit, request, retry, &current, &error) != PlanStatus::READY) {
      // The parent loads the circuit, or answers the invalid case itself.
      hand_back(to_parent, kCannotServe, payload);
      ::_exit(0);
    }
  }
  for (;;) {
    const CaseEnd end = run_case(setup, current, circuit);
    if (end == CaseEnd::FINISHED) {
      (void)protocol::write_all(to_parent, &kEnding, 1);
      ::_exit(0);
    }
    // NEEDS_LOAD: handed back already.
    if (end != CaseEnd::ANSWERED) ::_exit(0);
    if (current.commands && !current.commands->empty()) {
      setup.rebuild_proven = true;
      setup.report->rebuild_proven = 1;
    }
    if (!next_run(&payload, setup.report)) {
      hand_back(to_parent, kQuitWorker, std::string());
      ::_exit(0);
    }
    CaseStart next;
    if (!decode_run_request(payload, &next.request)) ::_exit(3);
    try {
      next.choices = split_case_choices(next.request.values);
    } catch (const std::invalid_argument&) {
      hand_back(to_parent, kCannotServe, payload);
      ::_exit(0);
    }
    // The circuit here has run a case: the next one is always built anew.
    next.commands = commands_from(*setup.deck, circuit, next.choices);
    if (next.commands && next.commands->empty()) {
      next.commands = rebuild_commands(circuit, next.choices);
    }
    if (!next.commands) {
      hand_back(to_parent, kCannotServe, payload);
      ::_exit(0);
    }
    next.circuit_loaded = circuit.present;
    next.trial = !setup.rebuild_proven;
    current = std::move(next);
  }
}

bool CaseChild::give(const std::string& payload, bool retry) {
  if (!is_spare()) return false;
  std::string message(1, retry ? '\1' : '\0');
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>(length >> shift));
  message += payload;
  // The parent's output so far (a load) belongs in front of the child's.
  replies().flush();
  const bool given = protocol::write_all(to_child_, message.data(), message.size());
  close_fd(to_child_);
  if (!given) {
    (void)::kill(pid_, SIGKILL);
    reap(true);
  }
  return given;
}

CaseChild::Ending CaseChild::wait() {
  message_.clear();
  payload_.clear();
  reason_ = 0;
  char head[6];
  const bool got = protocol::read_exact(from_child_, head, 1);
  if (got && head[0] == kEnding) {
    close_fd(from_child_);
    ending_ = true;
    reap(false);
    return Ending::ENDED;
  }
  bool handed_back = got && head[0] == kHandBack && protocol::read_exact(from_child_, head + 1, 5);
  if (handed_back) {
    reason_ = head[1];
    payload_.resize(u32_at(head + 2));
    handed_back = protocol::read_exact(from_child_, payload_.data(), payload_.size());
  }
  close_fd(from_child_);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  pid_ = -1;
  if (handed_back) return Ending::HANDED_BACK;
  if (report_->in_flight == 0) return Ending::ENDED;
  message_ = waited < 0 ? std::string("the case's process vanished: ") + std::strerror(errno)
                        : describe_status(status);
  return Ending::DIED;
}

void CaseChild::discard() noexcept {
  if (!is_spare()) return;
  // A spare waits on its pipe: closing it ends the spare.
  close_fd(to_child_);
  close_fd(from_child_);
  ending_ = true;
  reap(true);
}

void CaseChild::reap(bool block) noexcept {
  if (pid_ <= 0 || !ending_) return;
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited != 0) pid_ = -1;
}

}  // namespace cvn::worker
