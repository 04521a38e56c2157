#include "workers/ngspice/replies.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace cvn::worker {
namespace protocol = cvn::worker_protocol;

void Replies::set_logging(bool on) {
  std::lock_guard lock(mutex_);
  logging_ = on;
}

void Replies::hold(bool on) {
  std::lock_guard lock(mutex_);
  holding_ = on;
  held_from_ = pending_.size();
}

void Replies::discard_held() {
  std::lock_guard lock(mutex_);
  if (holding_) pending_.resize(held_from_);
}

void Replies::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!logging_) return;
  line_payload_.clear();
  line_payload_.str(text);
  pending_ += line_payload_.frame(protocol::FrameType::LOG);
}

void Replies::flush() {
  std::lock_guard lock(mutex_);
  if (pending_.empty() || holding_) return;
  write_or_exit(protocol::Writer(), nullptr);
}

void Replies::send(protocol::FrameType type, const protocol::Writer& payload) {
  std::lock_guard lock(mutex_);
  write_or_exit(payload, &type);
}

pid_t Replies::fork_locked() {
  std::lock_guard lock(mutex_);
  return ::fork();
}

void Replies::write_or_exit(const protocol::Writer& payload, const protocol::FrameType* type) {
  const bool written =
      type == nullptr ? protocol::write_all(protocol::kReplyFd, pending_.data(), pending_.size())
                      : payload.write_frame(protocol::kReplyFd, *type, pending_);
  // A host that stopped reading is gone: nothing is left to do.
  if (!written) ::_exit(0);
  pending_.clear();
  held_from_ = 0;
}

Replies& replies() {
  static Replies instance;
  return instance;
}

namespace {

// The host holds the only write end of the command pipe (close-on-exec, so
// no other child inherits it); when the host dies, poll reports POLLHUP even
// while the main thread is deep inside a long simulation. A parent-death
// signal would not do for the worker itself: it follows the thread that
// started the worker, and hosts start sessions on short-lived threads.
void watch_host() {
  for (;;) {
    pollfd entry{protocol::kCommandFd, 0, 0};
    const int ready = ::poll(&entry, 1, kLogFlushMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ::_exit(0);
    if (ready == 0) replies().flush();
  }
}

}  // namespace

void start_host_watcher() {
  // Once per process: a child that serves case after case starts it once.
  static pid_t started_in = 0;
  if (started_in == ::getpid()) return;
  started_in = ::getpid();
  std::thread(watch_host).detach();
}

void start_host_watcher_process() {
  const pid_t worker = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return;  // the worker; or no fork, and then the host's kill is the only end
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != worker) ::_exit(0);
  // Its own name, so that it is not taken for a worker, and nothing open
  // but the command pipe: a reply pipe held open here would hide the
  // worker's death from the host.
  (void)::prctl(PR_SET_NAME, "cvn-host-watch");
  (void)::syscall(SYS_close_range, 0U, static_cast<unsigned>(protocol::kCommandFd) - 1U, 0U);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(protocol::kCommandFd) + 1U, ~0U, 0U);
  for (;;) {
    pollfd entry{protocol::kCommandFd, 0, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      (void)::kill(worker, SIGKILL);
      ::_exit(0);
    }
  }
}

}  // namespace cvn::worker
