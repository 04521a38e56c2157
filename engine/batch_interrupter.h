#pragma once

// Ends the running cases of a batch when its stop is requested: interrupts
// every interruptible session of the batch, and keeps doing so every few
// milliseconds until the batch has returned. A single interrupt could miss a
// case whose runner had checked the stop just before it was requested but had
// not yet started its simulator; repeating it closes that window, and costs
// nothing once the sessions are idle (interrupting an idle session does
// nothing, and no new case starts after the stop).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "engine/interruptible.h"

namespace cvn {

class BatchInterrupter {
 public:
  static constexpr std::chrono::milliseconds kRepeatInterval{20};

  // Watches stop from a thread of its own for as long as this object lives.
  // Does nothing (and starts no thread) when stop can never be requested or
  // there is no session to interrupt.
  BatchInterrupter(std::stop_token stop, std::vector<Interruptible*> sessions)
      : sessions_(std::move(sessions)) {
    if (!stop.stop_possible() || sessions_.empty()) return;
    watcher_ = std::thread([this, stop = std::move(stop)] { watch(stop); });
  }
  BatchInterrupter(const BatchInterrupter&) = delete;
  BatchInterrupter& operator=(const BatchInterrupter&) = delete;

  // Call once the batch has returned; ends the watcher.
  ~BatchInterrupter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    condition_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // condition_variable_any wakes on the stop request itself.
    if (condition_.wait(lock, stop, [this] { return done_; })) return;
    while (!done_) {
      lock.unlock();
      for (Interruptible* session : sessions_) session->interrupt();
      lock.lock();
      condition_.wait_for(lock, kRepeatInterval, [this] { return done_; });
    }
  }

  std::vector<Interruptible*> sessions_;
  std::mutex mutex_;
  std::condition_variable_any condition_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace cvn
