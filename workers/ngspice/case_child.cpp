#include "workers/ngspice/case_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

// The next RUN frame's payload from the host, in a child that stays; false
// at QUIT or when the host is gone.
bool next_run(std::string* payload, ChildReport* report) {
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

}  // namespace

CaseChild::~CaseChild() {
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

CaseChild::Ending CaseChild::run(const WorkerSetup& setup, const CaseStart& start,
                                 const LoadedCircuit& circuit, std::string* fork_error) {
  int up[2] = {-1, -1};
  if (::pipe2(up, O_CLOEXEC) != 0) {
    *fork_error = std::string("cannot make the pipe to a case's process: ") + std::strerror(errno);
    return Ending::DIED;
  }
  report_->in_flight = 1;
  report_->last_ok = 0;
  report_->rebuild_proven = setup.rebuild_proven ? 1 : 0;
  // The parent's output so far belongs in front of the child's.
  replies().flush();
  const pid_t parent = ::getpid();
  const pid_t pid = replies().fork_locked();
  if (pid < 0) {
    *fork_error = std::string("cannot fork a process for the case: ") + std::strerror(errno);
    ::close(up[0]);
    ::close(up[1]);
    return Ending::DIED;
  }
  if (pid == 0) {
    ::close(up[0]);
    WorkerSetup own = setup;
    own.report = report_;
    child_main(own, start, circuit, up[1], parent);
  }
  replies().set_logging(false);
  ::close(up[1]);
  return wait(pid, up[0]);
}

void CaseChild::child_main(WorkerSetup setup, const CaseStart& start, LoadedCircuit circuit,
                           int to_parent, pid_t parent) {
  // Dies with the parent's forking (main) thread, i.e. with the worker;
  // a parent gone before this line is caught by the check after it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  start_host_watcher();
  setup.status_fd = to_parent;
  CaseStart current = start;
  std::string payload;
  for (;;) {
    const CaseEnd end = run_case(setup, current, circuit);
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
      next.commands = resource_commands(circuit.choices, next.choices);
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

CaseChild::Ending CaseChild::wait(pid_t pid, int from_child) {
  message_.clear();
  payload_.clear();
  reason_ = 0;
  char head[6];
  bool handed_back = protocol::read_exact(from_child, head, 2) && head[0] == kHandBack;
  if (handed_back) {
    reason_ = head[1];
    handed_back = protocol::read_exact(from_child, head + 2, 4);
    if (handed_back) {
      payload_.resize(u32_at(head + 2));
      handed_back = protocol::read_exact(from_child, payload_.data(), payload_.size());
    }
  }
  ::close(from_child);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (handed_back) return Ending::HANDED_BACK;
  if (report_->in_flight == 0) return Ending::ENDED;
  message_ = waited < 0 ? std::string("the case's process vanished: ") + std::strerror(errno)
                        : describe_status(status);
  return Ending::DIED;
}

}  // namespace cvn::worker
