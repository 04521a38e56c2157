#pragma once

// Everything a worker process writes to its reply pipe (protocol.h), under
// one lock, and what watches for the host's end. The parent
// process and each case's child (case_child.h) use the same one: the child
// inherits it through fork, with the lock taken around the fork so that the
// watcher thread, which does not survive into the child, cannot leave it
// held there.

#include <mutex>
#include <string>

#include "workers/ngspice/protocol.h"

namespace cvn::worker {

// The library's output lines of a running case are held back and sent
// together, in front of the case's result, or by the watcher thread once
// they have waited kLogFlushMilliseconds: a short case then costs one
// write, and a worker that dies in a long case has sent all of its output
// but the last moments.
class Replies {
 public:
  // Output lines are sent only while logging is on (not the banner printed
  // at start-up, nor the output of cleaning up after a case).
  void set_logging(bool on);
  // While held, output lines wait and the watcher sends nothing, so that
  // they can still be dropped (discard_held) or kept (hold(false)).
  void hold(bool on);
  void discard_held();
  void line(const std::string& text);
  // Sends the lines held back (the watcher, every kLogFlushMilliseconds).
  void flush();
  // Sends the held-back lines, then the frame.
  void send(worker_protocol::FrameType type, const worker_protocol::Writer& payload);

  // fork() with the lock held, so that the child's copy of it is free.
  [[nodiscard]] pid_t fork_locked();

 private:
  void write_or_exit(const worker_protocol::Writer& payload, const worker_protocol::FrameType* type);

  std::mutex mutex_;
  bool logging_ = false;
  bool holding_ = false;
  std::size_t held_from_ = 0;  // where the held lines begin in pending_
  std::string pending_;        // encoded LOG frames
  worker_protocol::Writer line_payload_;
};

[[nodiscard]] Replies& replies();

// How long output lines may wait in the worker while a case runs on.
inline constexpr int kLogFlushMilliseconds = 50;

// Starts the thread that exits the process when the host is gone, and sends
// held-back output lines; once per process. A case's child starts it once
// its circuit is loaded: only the forking thread survives a fork.
void start_host_watcher();

// The loaded parent watches the host from a process of its own, which kills
// the parent when the host is gone (its children follow by their
// parent-death signal) and dies with it. The parent itself stays one
// thread: glibc takes a lock in every stdio call and malloc of a process
// that has ever had a second thread, and the library reads a model library
// a character at a time, which made a sky130 load a third slower than
// ngspice -b's. The parent's output lines go with its next frame.
void start_host_watcher_process();

}  // namespace cvn::worker
