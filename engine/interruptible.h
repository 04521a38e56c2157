#pragma once

// Sessions that can be interrupted from another thread while they run a case.
// Interrupting kills the simulator process (group) of the running case, so the
// case ends at once with a failure result and the session stays usable: the
// next run starts a fresh process where one is needed. Interrupting an idle
// session does nothing.

namespace cvn {

class Interruptible {
 public:
  virtual ~Interruptible() = default;
  // Safe to call from any thread at any time, including while run is in
  // progress on another thread. Never blocks for longer than a kill and reap.
  virtual void interrupt() noexcept = 0;
};

}  // namespace cvn
