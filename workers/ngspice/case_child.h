#pragma once

// The child process a worker forks for its cases. The worker (the parent)
// holds the library initialised and the circuit loaded, and runs no case
// itself: each case runs in a child forked from that pristine state
// (case_run.h), so it sees what a fresh `ngspice -b` would see whatever ran
// before it, and a crash costs that case only. A child of a deck without
// control sections stays for the next cases while they go as planned; the
// parent hands them to it over a pipe.
//
// The child writes its LOG and RESULT frames to the reply pipe itself; it
// tells its parent over a second pipe that a case is answered (just before
// the RESULT) and that it waits for another. It dies with its parent
// (PR_SET_PDEATHSIG, bound to the parent's main thread, which forks), and
// watches the host as the parent does (replies.h).

#include <sys/types.h>

#include <string>

#include "workers/ngspice/case_run.h"

namespace cvn::worker {

class CaseChild {
 public:
  CaseChild() = default;
  CaseChild(const CaseChild&) = delete;
  CaseChild& operator=(const CaseChild&) = delete;
  ~CaseChild() { stop(); }

  // How the case handed to the child ended, as the parent sees it.
  enum class Ending : std::uint8_t {
    ANSWERED_OK = 0,      // RESULT sent, the case went well
    ANSWERED_FAILED = 1,  // RESULT sent, the case failed
    NEEDS_LOAD = 2,       // nothing sent: run it again with a fresh load
    CANNOT_SERVE = 3,     // nothing sent: the child's circuit cannot serve it
    DIED = 4,             // the child died before answering; message says how
  };

  // Forks a child that runs start (the circuit it names is the parent's).
  // False with errno's reason when fork or pipe fail.
  [[nodiscard]] bool spawn(const WorkerSetup& setup, const CaseStart& start,
                           const LoadedCircuit& circuit, std::string* error);
  // Whether a child waits for another case.
  [[nodiscard]] bool ready() const noexcept { return pid_ > 0 && ready_; }
  // Hands the waiting child the payload of a RUN frame.
  [[nodiscard]] bool forward(const std::string& payload);
  // Waits until the case handed over ended; *message tells a death.
  [[nodiscard]] Ending wait(std::string* message);
  // Ends the child, if any (closing its pipe; then a kill), and reaps it.
  void stop() noexcept;

 private:
  [[noreturn]] void child_main(const WorkerSetup& setup, const CaseStart& start,
                               LoadedCircuit circuit, int from_parent, int to_parent,
                               pid_t parent);
  std::string reap();

  pid_t pid_ = -1;
  int to_child_ = -1;    // case payloads, u32 length + bytes
  int from_child_ = -1;  // status bytes (case_run.h)
  bool ready_ = false;
};

}  // namespace cvn::worker
