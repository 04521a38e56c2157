#pragma once

// The simulator child of a session, as another thread sees it to interrupt a
// run. The session's own thread spawns, waits for and reaps the child; an
// interrupt from another thread only sends SIGKILL to the child's process
// group. The child is registered while it is unreaped and forgotten before it
// is reaped, both under one mutex, so a kill can never reach a pid or process
// group that the system has already given to another process.

#include <sys/types.h>

#include <mutex>

namespace cvn {

class InterruptibleChild {
 public:
  // Marks a run (or a start-up) as in progress and forgets an earlier run's
  // interrupt. Runs nest (a run that starts its session): only the
  // outermost begin and end count.
  void begin_run() noexcept;
  // Ends the run: interrupts from now on are no-ops until the next begin_run.
  void end_run() noexcept;
  // Registers the spawned child (leader of its own process group). Returns
  // false, after killing the group, when the running run was interrupted
  // before the child was registered.
  [[nodiscard]] bool set(pid_t pid) noexcept;
  // Forgets the child; call before reaping it (or after it was found reaped).
  void clear() noexcept;
  // During a run: marks the run interrupted and kills the registered child's
  // process group, if there is one. Outside a run: nothing.
  void interrupt() noexcept;
  // The current run was interrupted.
  [[nodiscard]] bool interrupted() const noexcept;

  // begin_run for a scope, end_run when it closes.
  class RunScope {
   public:
    explicit RunScope(InterruptibleChild& child) noexcept : child_(child) { child_.begin_run(); }
    ~RunScope() { child_.end_run(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

   private:
    InterruptibleChild& child_;
  };

 private:
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  int run_depth_ = 0;
  bool interrupted_ = false;
};

}  // namespace cvn
