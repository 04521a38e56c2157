#pragma once

// The child process a worker forks for its cases. The worker (the parent)
// holds the library initialised and the circuit loaded, and runs no case
// itself: each case runs in a child forked from that pristine state
// (case_run.h), so it sees what a fresh `ngspice -b` would see whatever ran
// before it, and a crash costs that case only.
//
// The parent gives the child its first case. A child of a deck without
// control sections then stays, and reads the next RUN frames from the host
// itself, while its cases go as planned and its circuit can serve them:
// per case the host then talks to one process, as with a worker that runs
// its cases in itself. A case it cannot serve it hands back to the parent
// over their pipe and ends; QUIT too. The child writes its LOG and RESULT
// frames to the reply pipe itself, and keeps a ChildReport in memory both
// map, so that a child that dies with a case in flight is answered for.
// It dies with its parent (PR_SET_PDEATHSIG, bound to the parent's main
// thread, which forks), and watches the host as the parent does (replies.h).

#include <sys/types.h>

#include <string>

#include "workers/ngspice/case_run.h"

namespace cvn::worker {

class CaseChild {
 public:
  CaseChild() = default;
  CaseChild(const CaseChild&) = delete;
  CaseChild& operator=(const CaseChild&) = delete;
  ~CaseChild();

  // How a child ended, as its parent sees it.
  enum class Ending : std::uint8_t {
    ENDED = 0,        // after answering its cases; last_ok() tells how the last went
    DIED = 1,         // with a case in flight, unanswered; message() says how
    HANDED_BACK = 2,  // handed back a case (reason(), payload()), or QUIT
  };

  // Maps the report; false with errno's reason.
  [[nodiscard]] bool prepare(std::string* error);
  // Forks a child that runs start (the circuit it names is the parent's),
  // then waits until it ends. `fork_error` is set when it could not start.
  [[nodiscard]] Ending run(const WorkerSetup& setup, const CaseStart& start,
                           const LoadedCircuit& circuit, std::string* fork_error);

  [[nodiscard]] bool last_ok() const noexcept { return report_->last_ok != 0; }
  [[nodiscard]] bool rebuild_proven() const noexcept { return report_->rebuild_proven != 0; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] char reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }

 private:
  [[noreturn]] static void child_main(WorkerSetup setup, const CaseStart& start,
                                      LoadedCircuit circuit, int to_parent, pid_t parent);
  Ending wait(pid_t pid, int from_child);

  ChildReport* report_ = nullptr;
  std::string message_;
  char reason_ = 0;
  std::string payload_;
};

}  // namespace cvn::worker
