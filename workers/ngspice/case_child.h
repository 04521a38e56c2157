#pragma once

// The child processes a worker forks for its cases. The worker (the parent)
// holds the library initialised and the circuit loaded, and runs no case
// itself: each case runs in a child forked from that pristine state
// (case_run.h), so it sees what a fresh `ngspice -b` would see whatever ran
// before it, and a crash costs that case only.
//
// A child of a deck without control sections stays after its first case and
// reads the next RUN frames from the host itself, while its cases go as
// planned and its circuit can serve them: per case the host then talks to
// one process. A case it cannot serve it hands back to the parent over their
// pipe, and ends; QUIT too. For decks whose every case needs a process of
// its own, the parent forks a spare while a case runs, which waits for the
// next case on a pipe: the fork is then off the cases' path, and a child
// that answered says so before it ends, so its exit is too.
//
// A child writes its LOG and RESULT frames to the reply pipe itself, and
// keeps a ChildReport in memory both map, so that a child that dies with a
// case in flight is answered for. It dies with its parent (PR_SET_PDEATHSIG,
// bound to the parent's main thread, which forks), and watches the host as
// the parent does (replies.h).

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
  // Forks a child that runs start. False (*error) when it could not.
  [[nodiscard]] bool start(const WorkerSetup& setup, const CaseStart& start,
                           const LoadedCircuit& circuit, std::string* error);
  // Forks a spare: a child that waits for its case (give()).
  [[nodiscard]] bool start_spare(const WorkerSetup& setup, const LoadedCircuit& circuit,
                                 std::string* error);
  [[nodiscard]] bool is_spare() const noexcept { return pid_ > 0 && to_child_ >= 0; }
  // Hands the spare its case; false when it is gone.
  [[nodiscard]] bool give(const std::string& payload, bool retry);
  // Waits until the child ended or said it ends.
  [[nodiscard]] Ending wait();
  // Ends a spare that got no case, and reaps it.
  void discard() noexcept;
  // Reaps a child that said it ends; blocking when `block`.
  void reap(bool block) noexcept;

  [[nodiscard]] bool last_ok() const noexcept { return report_->last_ok != 0; }
  [[nodiscard]] bool rebuild_proven() const noexcept { return report_->rebuild_proven != 0; }
  // It died while a trial rebuilt the circuit it was forked with.
  [[nodiscard]] bool died_rebuilding() const noexcept { return report_->rebuilding_parent_circuit != 0; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] char reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }

 private:
  bool fork_child(const WorkerSetup& setup, const CaseStart* start, const LoadedCircuit& circuit,
                  std::string* error);
  [[noreturn]] static void child_main(WorkerSetup setup, const CaseStart* start,
                                      LoadedCircuit circuit, int from_parent, int to_parent,
                                      pid_t parent);

  ChildReport* report_ = nullptr;
  pid_t pid_ = -1;        // running, or ended and not yet reaped
  bool ending_ = false;   // said it ends: only a reap is left
  int to_child_ = -1;     // a spare's pipe for its case
  int from_child_ = -1;   // hand-backs and kEnding
  std::string message_;
  char reason_ = 0;
  std::string payload_;
};

}  // namespace cvn::worker
