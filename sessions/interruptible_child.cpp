/*
 * Keeps one child pid, a nesting count of runs and an interrupted flag under one mutex. An
 * interrupt during a run therefore falls either before set, which then kills the new group itself,
 * or after it, when interrupt does the killing.
 */
#include "sessions/interruptible_child.h"

#include <signal.h>

namespace cvn {
namespace {

void kill_group_now(pid_t pid) noexcept {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the child left its group
}

}  // namespace

void InterruptibleChild::begin_run() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the step from depth 0 clears the flag, so an interrupt that arrives before a nested
  // begin_run is kept.
  if (run_depth_++ == 0) interrupted_ = false;
}

void InterruptibleChild::end_run() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_depth_ > 0) --run_depth_;
}

bool InterruptibleChild::set(pid_t pid) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
  if (run_depth_ > 0 && interrupted_ && pid > 0) {
    kill_group_now(pid);
    return false;
  }
  return true;
}

void InterruptibleChild::clear() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = -1;
}

void InterruptibleChild::interrupt() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_depth_ == 0) return;
  interrupted_ = true;
  if (pid_ > 0) kill_group_now(pid_);
}

bool InterruptibleChild::interrupted() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupted_;
}

}  // namespace cvn
