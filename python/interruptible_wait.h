#pragma once

// Waiting for core work from a Python call so that Ctrl-C still works: the
// work runs on a core thread while the calling thread, without the GIL,
// waits for it in short slices and checks for signals in between. On a
// pending KeyboardInterrupt (or any error a signal handler raised) it
// requests the work's stop, waits for the work to end, and raises that error.
// No core thread ever calls into Python.

#include <pybind11/pybind11.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <utility>

namespace corvantide::python {

// How often a waiting call checks for signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Runs work(stop_token) on a thread of its own and returns its result.
// Needs the GIL; releases it while waiting.
template <typename Work>
auto run_interruptibly(Work&& work) {
  std::stop_source stop;
  using Value = decltype(work(stop.get_token()));
  std::future<Value> running;
  {
    pybind11::gil_scoped_release release;
    running = std::async(std::launch::async,
                         [&work, token = stop.get_token()] { return work(token); });
  }
  for (;;) {
    {
      pybind11::gil_scoped_release release;
      if (running.wait_for(kSignalCheckInterval) == std::future_status::ready) break;
    }
    if (PyErr_CheckSignals() != 0) {
      pybind11::error_already_set error;
      stop.request_stop();
      {
        pybind11::gil_scoped_release release;
        running.wait();
      }
      // The stopped work's outcome gives way to the signal's error.
      try {
        (void)running.get();
      } catch (...) {
      }
      throw error;
    }
  }
  return running.get();
}

}  // namespace corvantide::python
