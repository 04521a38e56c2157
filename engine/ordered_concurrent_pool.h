#pragma once

// A generic pool that runs batches of tasks on long-lived worker slots and
// returns one result per task, in task order. It knows nothing of simulation.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

#include "engine/grouped_task_picker.h"

namespace ocp {

struct PoolOptions {
  std::uint64_t worker_count = 0;  // number of worker slots
};

// One worker slot's long-lived state. A worker never runs two tasks at once.
template <typename Task, typename Output>
class Worker {
 public:
  virtual ~Worker() = default;
  // Brings the worker to a state in which it can run tasks; may be called again after shutdown.
  virtual void start() = 0;
  // Runs one task; may throw (the pool's failure handler turns that into a result).
  virtual Output run(const Task& task) = 0;
  // Stops the worker; called by shutdown_all and the pool's destructor.
  virtual void shutdown() = 0;
};

template <typename Task, typename Output>
class OrderedConcurrentPool {
 public:
  using WorkerPtr = std::unique_ptr<Worker<Task, Output>>;
  using WorkerFactory = std::function<WorkerPtr(std::uint64_t)>;
  using FailureHandler = std::function<Output(std::uint64_t, const Task&, std::exception_ptr)>;
  // Called on the runner thread right after task index has ended (its output
  // is final and may be moved from); for C++ callers only.
  using CompletionHook = std::function<void(std::size_t index, Output& output)>;

  struct WorkerSlot {
    std::uint64_t id = 0;
    WorkerPtr worker;
  };

  OrderedConcurrentPool(PoolOptions options, WorkerFactory worker_factory,
                        FailureHandler failure_handler)
      : options_(options), failure_handler_(std::move(failure_handler)) {
    if (options_.worker_count == 0) {
      throw std::invalid_argument("worker_count must be positive");
    }
    if (!worker_factory) {
      throw std::invalid_argument("worker factory is required");
    }
    if (!failure_handler_) {
      throw std::invalid_argument("failure handler is required");
    }
    slots_.reserve(static_cast<std::size_t>(options_.worker_count));
    for (std::uint64_t id = 0; id < options_.worker_count; ++id) {
      WorkerPtr worker = worker_factory(id);
      if (!worker) {
        throw std::runtime_error("worker factory returned null");
      }
      slots_.push_back(WorkerSlot{id, std::move(worker)});
    }
  }

  OrderedConcurrentPool(const OrderedConcurrentPool&) = delete;
  OrderedConcurrentPool& operator=(const OrderedConcurrentPool&) = delete;
  OrderedConcurrentPool(OrderedConcurrentPool&&) = delete;
  OrderedConcurrentPool& operator=(OrderedConcurrentPool&&) = delete;

  ~OrderedConcurrentPool() {
    shutdown_all();
    slots_.clear();  // destroys the workers in slot order
  }

  // Starts every worker at the same time, one thread per slot, and opens the
  // pool for batches. If any worker fails, every worker is shut down and the
  // first failure in slot order is rethrown.
  void start_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) return;
    }
    std::vector<std::future<void>> starts;
    starts.reserve(slots_.size());
    for (auto& slot : slots_) {
      Worker<Task, Output>* worker = slot.worker.get();
      starts.push_back(std::async(std::launch::async, [worker] { worker->start(); }));
    }
    std::exception_ptr first_failure;
    for (auto& start : starts) {
      try {
        start.get();
      } catch (...) {
        if (!first_failure) first_failure = std::current_exception();
      }
    }
    if (first_failure) {
      shutdown_all();
      std::rethrow_exception(first_failure);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_slots_.clear();
      for (std::size_t position = 0; position < slots_.size(); ++position) {
        idle_slots_.push_back(position);
      }
      started_ = true;
    }
    condition_.notify_all();
  }

  // Runs all tasks and returns their results, result i belonging to task i.
  //
  // A batch uses at most min(tasks, worker_count) runner threads, each taking
  // a free slot and the task the slot is given next (in index order without
  // groups, see below): a thread per task would exhaust the process
  // table on Monte Carlo batches of tens of thousands of cases, while more
  // runners than slots could only wait. If a task body throws (the pool was
  // stopped under it, or the failure handler threw), the remaining tasks still
  // run, and the exception of the lowest task index is rethrown.
  [[nodiscard]] std::vector<Output> run_batch(const std::vector<Task>& tasks) {
    return run_batch(tasks, std::stop_token{}, CompletionHook{});
  }

  // As run_batch, and stoppable: once stop is requested no further task
  // starts, and a task still waiting for a slot gives up. A task that never
  // started keeps a default-constructed Output and is not passed to the hook;
  // tasks already running finish (a caller that wants them to end sooner
  // interrupts its workers itself). An exception escaping the hook counts as
  // the task body throwing.
  //
  // groups (one per task, or empty) says which tasks a slot runs cheaper
  // after another of theirs: a slot keeps to its group (grouped_task_picker.h),
  // and tasks then end out of index order. Without groups a free slot takes
  // the lowest task not yet taken.
  [[nodiscard]] std::vector<Output> run_batch(const std::vector<Task>& tasks,
                                              std::stop_token stop,
                                              const CompletionHook& on_task_done,
                                              const std::vector<std::size_t>& groups = {}) {
    if (tasks.empty()) return {};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) {
        throw std::runtime_error("ordered concurrent pool has not been started");
      }
    }
    if (!groups.empty() && groups.size() != tasks.size()) {
      throw std::invalid_argument("groups must name one group per task");
    }
    std::vector<Output> results(tasks.size());
    GroupedTaskPicker picker(tasks.size(), groups, slots_.size());
    const std::size_t runner_count =
        std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(options_.worker_count));

    struct RunnerFailure {
      std::size_t index = 0;
      std::exception_ptr error;
    };
    // Wakes tasks waiting for a slot so that they see the stop.
    std::stop_callback wake_waiting(stop, [this] {
      { std::lock_guard<std::mutex> lock(mutex_); }
      condition_.notify_all();
    });
    auto runner = [this, &tasks, &results, &picker, &stop,
                   &on_task_done]() -> RunnerFailure {
      RunnerFailure failure;
      auto record = [&failure](std::size_t index, std::exception_ptr error) {
        if (!failure.error || index < failure.index) failure = RunnerFailure{index, std::move(error)};
      };
      for (;;) {
        if (stop.stop_requested()) break;
        std::optional<std::size_t> ran;
        try {
          ran = run_next(tasks, results, picker, stop);
        } catch (const TaskFailure& failed) {
          record(failed.index, failed.error);
          continue;
        } catch (...) {
          // The pool was stopped: no task can start any more.
          record(std::numeric_limits<std::size_t>::max(), std::current_exception());
          break;
        }
        if (!ran) break;
        try {
          if (on_task_done) on_task_done(*ran, results[*ran]);
        } catch (...) {
          record(*ran, std::current_exception());
        }
      }
      return failure;
    };

    std::vector<std::future<RunnerFailure>> helpers;
    helpers.reserve(runner_count - 1);
    for (std::size_t r = 1; r < runner_count; ++r) {
      helpers.push_back(std::async(std::launch::async, runner));
    }
    // The calling thread is the first runner, which spares a thread per batch.
    RunnerFailure first = runner();
    for (auto& helper : helpers) {
      RunnerFailure failure = helper.get();
      if (failure.error && (!first.error || failure.index < first.index)) first = failure;
    }
    if (first.error) std::rethrow_exception(first.error);
    return results;
  }

  // Shuts every worker down, then closes the pool: tasks waiting for a slot
  // fail with "ordered concurrent pool has been stopped". May be called at any
  // time and any number of times; start_all opens the pool again.
  void shutdown_all() {
    for (auto& slot : slots_) {
      slot.worker->shutdown();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_slots_.clear();
      started_ = false;
    }
    condition_.notify_all();
  }

 private:
  // The failure handler threw for this task.
  struct TaskFailure {
    std::size_t index;
    std::exception_ptr error;
  };

  // Takes a free slot, asks the picker which task it runs, and runs it; the
  // task's index, or nullopt when the stop came first or the picker has no
  // task for the slot.
  std::optional<std::size_t> run_next(const std::vector<Task>& tasks, std::vector<Output>& results,
                                      GroupedTaskPicker& picker, const std::stop_token& stop) {
    std::size_t position = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (!started_) {
          throw std::runtime_error("ordered concurrent pool has been stopped");
        }
        if (stop.stop_requested() || picker.exhausted()) return std::nullopt;
        // A slot the picker retired stays idle for the rest of the batch.
        const auto free = std::find_if(idle_slots_.begin(), idle_slots_.end(),
                                       [&picker](std::size_t p) { return !picker.retired(p); });
        if (free != idle_slots_.end()) {
          position = *free;
          idle_slots_.erase(free);
          break;
        }
        ++waiting_;
        condition_.wait(lock);
        --waiting_;
      }
    }
    WorkerSlot& slot = slots_[position];
    // The slot goes back to the queue even when the failure handler throws.
    struct ReturnSlot {
      OrderedConcurrentPool* pool;
      std::size_t position;
      bool declined = false;
      ~ReturnSlot() { pool->return_slot(position, declined); }
    } return_slot{this, position};
    const std::optional<std::size_t> picked = picker.next(position);
    if (!picked) {
      // The slot was not used: it keeps its turn. Every runner waiting for
      // a slot looks again, for the batch may be over.
      return_slot.declined = true;
      return std::nullopt;
    }
    const std::size_t index = *picked;
    const auto begin = std::chrono::steady_clock::now();
    try {
      results[index] = slot.worker->run(tasks[index]);
    } catch (...) {
      try {
        results[index] = failure_handler_(slot.id, tasks[index], std::current_exception());
      } catch (...) {
        throw TaskFailure{index, std::current_exception()};
      }
    }
    picker.finished(position, std::chrono::steady_clock::now() - begin);
    return index;
  }

  void return_slot(std::size_t position, bool declined) noexcept {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) {
        if (declined) {
          idle_slots_.push_front(position);
        } else {
          idle_slots_.push_back(position);
        }
      }
      wake = waiting_ > 0;
    }
    // Every waiter looks again: the runners of several batches share the
    // slots, and a runner woken alone may leave without taking the slot (its
    // batch is over, or the slot is retired for it), which would strand the
    // others' wake-up with a slot idle.
    if (wake) condition_.notify_all();
  }

  PoolOptions options_;
  std::vector<WorkerSlot> slots_;
  FailureHandler failure_handler_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::size_t> idle_slots_;
  bool started_ = false;
  std::size_t waiting_ = 0;  // tasks blocked on condition_; lets a returned slot skip a futile notify
};

}  // namespace ocp
