#pragma once

// A generic pool that runs batches of tasks on long-lived worker slots and
// returns one result per task, in task order. It knows nothing of simulation.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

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
  // the next task index in turn: a thread per task would exhaust the process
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
  [[nodiscard]] std::vector<Output> run_batch(const std::vector<Task>& tasks,
                                              std::stop_token stop,
                                              const CompletionHook& on_task_done) {
    if (tasks.empty()) return {};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) {
        throw std::runtime_error("ordered concurrent pool has not been started");
      }
    }
    std::vector<Output> results(tasks.size());
    std::atomic<std::size_t> next_index{0};
    const std::size_t runner_count =
        std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(options_.worker_count));

    // Each runner handles ascending indices, so its first failure is its lowest.
    struct RunnerFailure {
      std::size_t index = 0;
      std::exception_ptr error;
    };
    // Wakes tasks waiting for a slot so that they see the stop.
    std::stop_callback wake_waiting(stop, [this] {
      { std::lock_guard<std::mutex> lock(mutex_); }
      condition_.notify_all();
    });
    auto runner = [this, &tasks, &results, &next_index, &stop,
                   &on_task_done]() -> RunnerFailure {
      RunnerFailure failure;
      for (;;) {
        if (stop.stop_requested()) break;
        const std::size_t index = next_index.fetch_add(1, std::memory_order_relaxed);
        if (index >= tasks.size()) break;
        try {
          if (run_task(tasks[index], results[index], stop) && on_task_done) {
            on_task_done(index, results[index]);
          }
        } catch (...) {
          if (!failure.error) failure = RunnerFailure{index, std::current_exception()};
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
  // False when the stop came before the task got a slot: the task did not run.
  bool run_task(const Task& task, Output& result, const std::stop_token& stop) {
    std::size_t position = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (idle_slots_.empty()) {
        if (!started_) {
          throw std::runtime_error("ordered concurrent pool has been stopped");
        }
        if (stop.stop_requested()) return false;
        ++waiting_;
        condition_.wait(lock);
        --waiting_;
      }
      if (stop.stop_requested()) return false;
      position = idle_slots_.front();
      idle_slots_.pop_front();
    }
    WorkerSlot& slot = slots_[position];
    // The slot goes back to the queue even when the failure handler throws.
    struct ReturnSlot {
      OrderedConcurrentPool* pool;
      std::size_t position;
      ~ReturnSlot() { pool->return_slot(position); }
    } return_slot{this, position};
    try {
      result = slot.worker->run(task);
    } catch (...) {
      result = failure_handler_(slot.id, task, std::current_exception());
    }
    return true;
  }

  void return_slot(std::size_t position) noexcept {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) idle_slots_.push_back(position);
      wake = waiting_ > 0;
    }
    if (wake) condition_.notify_one();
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
