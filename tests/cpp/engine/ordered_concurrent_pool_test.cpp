/*
 * Exercises a pool that spreads a batch of tasks over a fixed set of worker slots and returns the
 * results in task order. The tests plug in workers that count, throw, sleep, block or imitate a
 * costly load, then compare the results with what the workers recorded. A pool is constructed,
 * started, given batches and shut down, and several tests break that order on purpose. Workers
 * refer to records owned by the test, so those are declared before the pool and outlive it.
 */
#include "engine/ordered_concurrent_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>
#include "support/exception_text.h"

namespace {

using cvn::testing::what_of;

using std::chrono::milliseconds;

// What the tests' workers report for one task.
struct Output {
  std::uint64_t slot = 0;
  // The tests use no negative task numbers, so -1 marks a result that neither a worker nor the
  // handler filled in.
  int task = -1;
  bool from_handler = false;
};

// Shared record of what the workers did, so tests can check invariants after a batch.
struct Journal {
  // Atomics, because workers on different threads bump them. The vector below cannot be atomic and
  // is guarded by the mutex instead.
  std::atomic<int> constructed{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> started{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> overlaps{0};  // a worker entered run while already running
  std::mutex mutex;
  std::vector<std::uint64_t> run_order;  // slot of each task, in the order tasks took slots
};

// A worker that counts, can throw on a given task or at start, and can be slow.
class TestWorker : public ocp::Worker<int, Output> {
 public:
  // With the default of -1 no task throws, as tasks are numbered from 0.
  TestWorker(std::uint64_t id, Journal& journal, int throw_on_task = -1, bool fail_start = false,
             milliseconds delay = milliseconds(0))
      : id_(id), journal_(journal), throw_on_task_(throw_on_task), fail_start_(fail_start),
        delay_(delay) {
    ++journal_.constructed;
  }
  ~TestWorker() override { ++journal_.destroyed; }

  void start() override {
    ++journal_.started;
    if (fail_start_) throw std::runtime_error("worker " + std::to_string(id_) + " cannot start");
  }

  Output run(const int& task) override {
    // exchange returns the old value, so it is true only if another run is still inside this
    // worker. The delay below widens the window in which such an overlap would show.
    if (busy_.exchange(true)) ++journal_.overlaps;
    {
      std::lock_guard<std::mutex> lock(journal_.mutex);
      // Recorded before the sleep and the throw, so tasks that fail are in the list too.
      journal_.run_order.push_back(id_);
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    // Cleared before the throw; otherwise the next task on this worker would be counted as an
    // overlap.
    busy_ = false;
    if (task == throw_on_task_) throw std::runtime_error("task failed");
    return Output{id_, task, false};
  }

  void shutdown() override { ++journal_.shutdowns; }

 private:
  std::uint64_t id_;
  Journal& journal_;
  int throw_on_task_;
  bool fail_start_;
  milliseconds delay_;
  std::atomic<bool> busy_{false};
};

using Pool = ocp::OrderedConcurrentPool<int, Output>;

// Builds the result that replaces a task that threw. The exception is dropped, and from_handler
// tells this result from one made by a worker.
Output handler(std::uint64_t slot, const int& task, std::exception_ptr) {
  return Output{slot, task, true};
}

// Returns a pool that is built but not started; each test calls start_all itself.
std::unique_ptr<Pool> make_pool(Journal& journal, std::uint64_t workers, int throw_on_task = -1,
                                milliseconds delay = milliseconds(0)) {
  return std::make_unique<Pool>(
      ocp::PoolOptions{workers},
      [&journal, throw_on_task, delay](std::uint64_t id) {
        return std::make_unique<TestWorker>(id, journal, throw_on_task, false, delay);
      },
      handler);
}

std::vector<int> iota_tasks(int count) {
  std::vector<int> tasks(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) tasks[static_cast<std::size_t>(i)] = i;
  return tasks;
}

// Reads the thread count that Linux reports for this process, scanning the file word by word up to
// the "Threads:" key. Gives -1 if the file cannot be opened or has no such key.
int process_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return -1;
}

TEST(OrderedConcurrentPool, ConstructorArgumentErrors) {
  Journal journal;
  Pool::WorkerFactory factory = [&](std::uint64_t id) {
    return std::make_unique<TestWorker>(id, journal);
  };
  // All three arguments are bad here and the worker count is the one reported, so it is checked
  // first. The later cases each leave one argument bad.
  EXPECT_EQ(what_of([&] { Pool(ocp::PoolOptions{0}, nullptr, nullptr); }),
            "worker_count must be positive");
  EXPECT_EQ(what_of([&] { Pool(ocp::PoolOptions{2}, nullptr, handler); }),
            "worker factory is required");
  EXPECT_EQ(what_of([&] { Pool(ocp::PoolOptions{2}, factory, nullptr); }),
            "failure handler is required");
  // No worker is made until all arguments have passed.
  EXPECT_EQ(journal.constructed, 0);
}

TEST(OrderedConcurrentPool, NullWorkerDestroysEarlierWorkersWithoutShutdown) {
  Journal journal;
  auto factory = [&](std::uint64_t id) -> std::unique_ptr<ocp::Worker<int, Output>> {
    // Ids 0 and 1 get workers and id 2 gets none. Construction ends there, so id 3 is not asked
    // for and the counts below are 2, not 3.
    if (id == 2) return nullptr;
    return std::make_unique<TestWorker>(id, journal);
  };
  EXPECT_THROW(
      {
        try {
          Pool(ocp::PoolOptions{4}, factory, handler);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "worker factory returned null");
          // Rethrown so that EXPECT_THROW can check the type after the text has been checked here.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(journal.constructed, 2);
  EXPECT_EQ(journal.destroyed, 2);
  // These workers were never started, so they are destroyed without a shutdown call.
  EXPECT_EQ(journal.shutdowns, 0);
}

TEST(OrderedConcurrentPool, EmptyBatchNeedsNoStartButOneTaskDoes) {
  Journal journal;
  auto pool = make_pool(journal, 2);
  // An empty batch returns before the check that the pool is started, so it works on a fresh pool.
  EXPECT_TRUE(pool->run_batch({}).empty());
  EXPECT_EQ(what_of([&] { (void)pool->run_batch({1}); }),
            "ordered concurrent pool has not been started");
}

TEST(OrderedConcurrentPool, ResultsInTaskOrderAndNoWorkerRunsTwoTasksAtOnce) {
  Journal journal;
  // Three workers with a 2 ms delay run side by side, so tasks can finish out of order and the
  // results must still be put back in order.
  auto pool = make_pool(journal, 3, -1, milliseconds(2));
  pool->start_all();
  const auto results = pool->run_batch(iota_tasks(10));
  ASSERT_EQ(results.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].task, i);
    EXPECT_LT(results[static_cast<std::size_t>(i)].slot, 3u);
  }
  EXPECT_EQ(journal.overlaps, 0);
}

TEST(OrderedConcurrentPool, ThrowingTaskBecomesHandlerResultForItsSlot) {
  Journal journal;
  auto pool = make_pool(journal, 3, 4);
  pool->start_all();
  const auto results = pool->run_batch(iota_tasks(10));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[static_cast<std::size_t>(i)].task, i);
    // Only task 4 throws. Its neighbours keep their own results, and the batch as a whole does not
    // throw.
    EXPECT_EQ(results[static_cast<std::size_t>(i)].from_handler, i == 4);
  }
  // The slot that failed stays in service: the next batch still uses all three.
  const auto again = pool->run_batch(iota_tasks(3));
  EXPECT_EQ(again.size(), 3u);
}

TEST(OrderedConcurrentPool, FailedStartShutsAllDownAndRethrowsFirstInSlotOrder) {
  Journal journal;
  Pool pool(
      ocp::PoolOptions{3},
      [&](std::uint64_t id) {
        // Workers 1 and 2 both fail to start. The error that comes out is the one of the lowest
        // slot, whichever failed first in time.
        return std::make_unique<TestWorker>(id, journal, -1, id >= 1);
      },
      handler);
  EXPECT_EQ(what_of([&] { pool.start_all(); }), "worker 1 cannot start");
  // A failure does not cut the round short: all three are started, and all three are then shut
  // down, even those whose start threw.
  EXPECT_EQ(journal.started, 3);
  EXPECT_EQ(journal.shutdowns, 3);
  EXPECT_EQ(what_of([&] { (void)pool.run_batch({1}); }),
            "ordered concurrent pool has not been started");
}

TEST(OrderedConcurrentPool, StartTwiceStartsOnceAndRestartWorks) {
  Journal journal;
  auto pool = make_pool(journal, 2);
  pool->start_all();
  pool->start_all();
  // The second start_all does nothing on a running pool. Shutdown has no such guard: two calls
  // over two workers make the 4 below.
  EXPECT_EQ(journal.started, 2);
  pool->shutdown_all();
  pool->shutdown_all();
  EXPECT_EQ(journal.shutdowns, 4);
  EXPECT_EQ(what_of([&] { (void)pool->run_batch({1}); }),
            "ordered concurrent pool has not been started");
  pool->start_all();
  EXPECT_EQ(pool->run_batch({7}).at(0).task, 7);
  pool.reset();
  EXPECT_EQ(journal.shutdowns, 6);  // the destructor shuts down too
  EXPECT_EQ(journal.destroyed, 2);
}

TEST(OrderedConcurrentPool, SlotsAreReusedFirstInFirstOut) {
  Journal journal;
  auto pool = make_pool(journal, 3);
  pool->start_all();
  // Each batch holds one task and ends before the next begins, so its slot has gone to the back of
  // the queue. Slot 0 therefore comes round again only after 1 and 2.
  for (int i = 0; i < 6; ++i) (void)pool->run_batch({i});
  EXPECT_EQ(journal.run_order, (std::vector<std::uint64_t>{0, 1, 2, 0, 1, 2}));
}

TEST(OrderedConcurrentPool, HugeBatchKeepsOrderWithThreadsBoundedBySlots) {
  constexpr int kTasks = 100000;
  // With 100000 tasks on 16 slots, a pool that used a thread for each task would far exceed the
  // bound checked at the end.
  constexpr std::uint64_t kSlots = 16;
  std::atomic<int> max_threads{0};
  std::atomic<int> runs{0};

  class SamplingWorker : public ocp::Worker<int, Output> {
   public:
    // A local class cannot use the local variables of the function around it, so the counters are
    // passed in as references.
    SamplingWorker(std::uint64_t id, std::atomic<int>& max_threads, std::atomic<int>& runs)
        : id_(id), max_threads_(max_threads), runs_(runs) {}
    void start() override {}
    void shutdown() override {}
    Output run(const int& task) override {
      // Sampling /proc on every task would dominate; every 97th is plenty.
      if (runs_.fetch_add(1) % 97 == 0) {
        const int threads = process_thread_count();
        int seen = max_threads_.load();
        // Raises the shared maximum without a lock. A failed exchange loads the current maximum
        // into seen, so the loop ends once this thread has stored its value or another has stored
        // one at least as large.
        while (threads > seen && !max_threads_.compare_exchange_weak(seen, threads)) {
        }
      }
      return Output{id_, task, false};
    }

   private:
    std::uint64_t id_;
    std::atomic<int>& max_threads_;
    std::atomic<int>& runs_;
  };

  // Taken before the pool exists, so threads that the test process already has are not charged to
  // the pool.
  const int baseline = process_thread_count();
  Pool pool(
      ocp::PoolOptions{kSlots},
      [&](std::uint64_t id) { return std::make_unique<SamplingWorker>(id, max_threads, runs); },
      handler);
  pool.start_all();
  const auto results = pool.run_batch(iota_tasks(kTasks));
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(results[static_cast<std::size_t>(i)].task, i);
  }
  EXPECT_EQ(runs, kTasks);
  // With a baseline of 1 the limit is 1 + 16 + 2 = 19 threads, a margin of two beyond one thread
  // for each slot.
  EXPECT_LE(max_threads.load(), baseline + static_cast<int>(kSlots) + 2);
}

TEST(OrderedConcurrentPool, BatchesFromSeveralThreadsShareTheSlots) {
  Journal journal;
  auto pool = make_pool(journal, 2, -1, milliseconds(1));
  pool->start_all();
  std::vector<std::future<std::vector<Output>>> batches;
  for (int b = 0; b < 4; ++b) {
    // The async policy puts each batch on its own thread. A deferred call would not run until
    // get(), and the batches would follow one another. b is captured by value because the loop
    // goes on changing it.
    batches.push_back(std::async(std::launch::async, [&pool, b] {
      std::vector<int> tasks;
      // Batches are numbered 100 apart, so batch 2 holds 200 to 219 and a result that strayed into
      // another batch would be noticed below.
      for (int i = 0; i < 20; ++i) tasks.push_back(b * 100 + i);
      return pool->run_batch(tasks);
    }));
  }
  for (int b = 0; b < 4; ++b) {
    const auto results = batches[static_cast<std::size_t>(b)].get();
    ASSERT_EQ(results.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].task, b * 100 + i);
  }
  EXPECT_EQ(journal.overlaps, 0);
}

TEST(OrderedConcurrentPool, StopWhileRunningFailsWaitingTasks) {
  Journal journal;
  // 50 tasks of 20 ms on two slots take about 500 ms, so a stop after roughly 50 ms lands in the
  // middle of the batch.
  auto pool = make_pool(journal, 2, -1, milliseconds(20));
  pool->start_all();
  auto batch = std::async(std::launch::async, [&] { return pool->run_batch(iota_tasks(50)); });
  std::this_thread::sleep_for(milliseconds(50));
  pool->shutdown_all();
  // Guard against a hang: the batch must end soon after the stop.
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // shutdown_all makes the running batch throw, and get() passes that on. A stop requested through
  // a token, as in later tests, returns the partial results instead.
  EXPECT_EQ(what_of([&] { (void)batch.get(); }), "ordered concurrent pool has been stopped");
  EXPECT_EQ(journal.overlaps, 0);
}

TEST(OrderedConcurrentPool, ThrowingFailureHandlerStillReturnsTheSlot) {
  Journal journal;
  Pool pool(
      ocp::PoolOptions{1},
      [&](std::uint64_t id) { return std::make_unique<TestWorker>(id, journal, 1); },
      [](std::uint64_t, const int&, std::exception_ptr) -> Output {
        throw std::logic_error("handler failed");
      });
  pool.start_all();
  EXPECT_EQ(what_of([&] { (void)pool.run_batch(iota_tasks(5)); }), "handler failed");
  // All five tasks ran although task 1's handler threw, and the only slot came back.
  EXPECT_EQ(journal.run_order.size(), 5u);
  EXPECT_EQ(pool.run_batch({9}).at(0).task, 9);
}

// A worker whose tasks block until the test opens the gate, so a test can
// request a stop while known tasks are running.
struct Gate {
  // Guards running and open. A change to either is announced through the one condition variable
  // below.
  std::mutex mutex;
  std::condition_variable changed;
  // Only ever counted up, so after a batch it tells how many tasks entered a worker, not how many
  // are inside.
  int running = 0;
  bool open = false;

  // Returns once that many tasks have entered run. The test thread then knows that they hold their
  // slots.
  void wait_until_running(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return running >= count; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Nothing closes the gate again, so tasks that arrive after this pass straight through.
      open = true;
    }
    changed.notify_all();
  }
};

class GatedWorker : public ocp::Worker<int, Output> {
 public:
  GatedWorker(std::uint64_t id, Gate& gate) : id_(id), gate_(gate) {}
  void start() override {}
  Output run(const int& task) override {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    ++gate_.running;
    // The test thread and blocked workers wait on the same condition variable, so all are woken;
    // notify_one could pick another worker and leave the test waiting.
    gate_.changed.notify_all();
    // Waiting releases the mutex, which lets other workers enter run and be counted while this one
    // is blocked.
    gate_.changed.wait(lock, [&] { return gate_.open; });
    return Output{id_, task, false};
  }
  void shutdown() override {}

 private:
  std::uint64_t id_;
  Gate& gate_;
};

TEST(OrderedConcurrentPool, StoppableBatchTable) {
  // stop_after: the hook requests the stop after this many finished tasks
  // (0: requested before the batch). With one slot the run is sequential, so
  // exactly stop_after tasks run; with several, running tasks may finish.
  struct Row {
    const char* name;
    std::uint64_t workers;
    int tasks;
    int stop_after;
    int expected_done_min;
    int expected_done_max;
  };
  // In the last row the stop comes with the second finished task. The other two slots may each
  // have one task under way, hence at most 2 + 2 = 4. A limit of 1000 is out of reach for 12
  // tasks, so that batch runs to its end.
  const Row rows[] = {
      {"stop before the batch", 3, 10, 0, 0, 0},
      {"stop after the first task, one slot", 1, 10, 1, 1, 1},
      {"stop after four tasks, one slot", 1, 10, 4, 4, 4},
      {"stop after the last task", 1, 5, 5, 5, 5},
      {"never stopped, hook sees every task", 2, 12, 1000, 12, 12},
      {"stop after two tasks, three slots", 3, 30, 2, 2, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Journal journal;
    auto pool = make_pool(journal, row.workers);
    pool->start_all();
    std::stop_source stop;
    // With stop_after 0 no task runs and the hook is not called, so the stop has to be requested
    // here.
    if (row.stop_after == 0) stop.request_stop();
    std::mutex mutex;
    std::vector<int> hooked;
    const auto results = pool->run_batch(
        iota_tasks(row.tasks), stop.get_token(), [&](std::size_t index, Output& output) {
          // With several slots, hooks may be called from different threads, so the list needs a
          // lock.
          std::lock_guard<std::mutex> lock(mutex);
          EXPECT_EQ(output.task, static_cast<int>(index));
          hooked.push_back(static_cast<int>(index));
          // The hook may ask again after the limit is reached; a repeated request_stop has no
          // further effect.
          if (static_cast<int>(hooked.size()) >= row.stop_after) stop.request_stop();
        });
    ASSERT_EQ(results.size(), static_cast<std::size_t>(row.tasks));
    EXPECT_GE(static_cast<int>(hooked.size()), row.expected_done_min);
    EXPECT_LE(static_cast<int>(hooked.size()), row.expected_done_max);
    // Exactly the hooked tasks ran; every other result is default-constructed.
    EXPECT_EQ(journal.run_order.size(), hooked.size());
    int default_results = 0;
    for (int i = 0; i < row.tasks; ++i) {
      const Output& output = results[static_cast<std::size_t>(i)];
      const bool was_hooked = std::find(hooked.begin(), hooked.end(), i) != hooked.end();
      // A task that was not run leaves its place in the results at the default -1, so the results
      // keep the length and the indexes of the batch.
      EXPECT_EQ(output.task, was_hooked ? i : -1) << "task " << i;
      if (output.task == -1) ++default_results;
    }
    EXPECT_EQ(default_results, row.tasks - static_cast<int>(hooked.size()));
    EXPECT_EQ(journal.overlaps, 0);
    // The pool takes the next batch as usual.
    EXPECT_EQ(pool->run_batch({7}).at(0).task, 7);
  }
}

TEST(OrderedConcurrentPool, StopWhileTasksRunLetsThemFinishAndStartsNoOther) {
  Gate gate;
  Pool pool(
      ocp::PoolOptions{2},
      [&](std::uint64_t id) { return std::make_unique<GatedWorker>(id, gate); }, handler);
  pool.start_all();
  std::stop_source stop;
  std::atomic<int> hooked{0};
  auto batch = std::async(std::launch::async, [&] {
    return pool.run_batch(iota_tasks(20), stop.get_token(),
                          [&](std::size_t, Output&) { ++hooked; });
  });
  // The order matters: both tasks must be inside run before the stop, and the gate must open only
  // after it. Opened earlier, the gate would free the slots and further tasks could start.
  gate.wait_until_running(2);
  stop.request_stop();
  gate.release();
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto results = batch.get();
  // Slots are handed out in task order, so the two tasks under way at the stop are 0 and 1. They
  // finish normally and their hooks still run.
  EXPECT_EQ(results[0].task, 0);
  EXPECT_EQ(results[1].task, 1);
  for (std::size_t i = 2; i < results.size(); ++i) EXPECT_EQ(results[i].task, -1) << i;
  EXPECT_EQ(hooked, 2);
  EXPECT_EQ(gate.running, 2);
}

TEST(OrderedConcurrentPool, StopWakesATaskWaitingForASlot) {
  Gate gate;
  Pool pool(
      ocp::PoolOptions{1},
      [&](std::uint64_t id) { return std::make_unique<GatedWorker>(id, gate); }, handler);
  pool.start_all();
  // The first batch holds the only slot; the second batch's task waits for it.
  auto holder = std::async(std::launch::async, [&] { return pool.run_batch({1}); });
  gate.wait_until_running(1);
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    // A default-made hook stands for none.
    return pool.run_batch({2}, stop.get_token(), Pool::CompletionHook{});
  });
  stop.request_stop();
  // The gate is still closed, so the slot cannot come free and only the stop can end this batch.
  // The outcome is the same whether the stop arrives before or after the task begins to wait.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get().at(0).task, -1);
  gate.release();
  EXPECT_EQ(holder.get().at(0).task, 1);
  // Only the first batch's task entered a worker; the one that waited did not run later.
  EXPECT_EQ(gate.running, 1);
}

TEST(OrderedConcurrentPool, ThrowingHookIsRethrownAfterTheOtherTasks) {
  Journal journal;
  auto pool = make_pool(journal, 1);
  pool->start_all();
  std::stop_source stop;
  // The hook throws for task 1 on the single slot. Nobody asks for a stop, so tasks 2 and 3 still
  // run, and the error comes out when all 4 have been recorded.
  EXPECT_EQ(what_of([&] {
              (void)pool->run_batch(iota_tasks(4), stop.get_token(), [](std::size_t index, Output&) {
                if (index == 1) throw std::runtime_error("hook failed");
              });
            }),
            "hook failed");
  EXPECT_EQ(journal.run_order.size(), 4u);
}

}  // namespace

namespace {

// A worker for which a task of another group than its last costs a load
// (a library section it has not loaded), as a simulator's worker does.
class LoadingWorker : public ocp::Worker<int, Output> {
 public:
  // Keeps a reference to groups, so the vector must outlive the worker. Loads are counted over all
  // workers through one shared counter.
  LoadingWorker(std::uint64_t id, const std::vector<std::size_t>& groups, milliseconds load,
                milliseconds run, std::atomic<int>& loads)
      : id_(id), groups_(groups), load_(load), run_(run), loads_(loads) {}
  void start() override {}
  Output run(const int& task) override {
    // The task number is the index into groups, so this worker fits only tasks numbered from 0 to
    // one less than the size of groups.
    const std::size_t group = groups_[static_cast<std::size_t>(task)];
    // Remembers only the last group, so going from group 0 to 1 and back costs a load each time.
    // No lock is needed, as a worker runs one task at a time.
    if (group != loaded_) {
      ++loads_;
      loaded_ = group;
      std::this_thread::sleep_for(load_);
    }
    std::this_thread::sleep_for(run_);
    return Output{id_, task, false};
  }
  void shutdown() override {}

 private:
  std::uint64_t id_;
  const std::vector<std::size_t>& groups_;
  milliseconds load_;
  milliseconds run_;
  std::atomic<int>& loads_;
  // The largest size_t equals no group used here, so the first task of every worker counts as a
  // load.
  std::size_t loaded_ = static_cast<std::size_t>(-1);
};

}  // namespace

TEST(OrderedConcurrentPool, GroupedTasksKeepToTheSlotThatLoadedTheirGroup) {
  struct Row {
    const char* label;
    std::size_t groups;
    std::size_t per_group;
    std::uint64_t slots;
    milliseconds load;
    milliseconds run;
    int most_loads;      // loads over all slots at most
    int least_busy;      // slots that ran a task, at least
  };
  // In the first row a section's 9 cases take about 9 ms against 150 ms for its load, so 5
  // sections may cost at most 5 loads. In the cheap row there are 90 tasks and up to 60 loads are
  // accepted. The last row has only 2 tasks, so 2 of its 4 slots stay idle.
  const Row rows[] = {
      // A corner sweep on a PDK: a load is worth many cases, so each
      // section is loaded once and an idle slot does not join a held one.
      {"sections dearer than their cases", 5, 9, 2, milliseconds(150), milliseconds(1), 5, 2},
      // One section for every case (a Monte Carlo run): all slots share it.
      {"one group", 1, 40, 4, milliseconds(5), milliseconds(2), 4, 4},
      // Loads as cheap as the cases: idle slots join held groups.
      {"cheap loads", 3, 30, 4, milliseconds(1), milliseconds(2), 60, 4},
      {"more slots than groups", 2, 1, 4, milliseconds(1), milliseconds(1), 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Interleaved, as a grid with the section innermost lists them.
    std::vector<std::size_t> groups(row.groups * row.per_group);
    // With 5 groups, tasks 0 to 4 belong to groups 0 to 4 and task 5 to group 0 again. Taken
    // strictly in this order, nearly every task would cost a load.
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = i % row.groups;
    std::atomic<int> loads{0};
    Pool pool(
        ocp::PoolOptions{row.slots},
        [&](std::uint64_t id) {
          return std::make_unique<LoadingWorker>(id, groups, row.load, row.run, loads);
        },
        handler);
    pool.start_all();
    const std::vector<int> tasks = iota_tasks(static_cast<int>(groups.size()));
    std::vector<int> hooked;
    std::mutex hooked_mutex;
    // A token without a source can never be stopped, so the whole batch runs. The last argument
    // gives the group of each task by index.
    const std::vector<Output> results = pool.run_batch(
        tasks, std::stop_token{},
        [&](std::size_t index, Output&) {
          std::lock_guard<std::mutex> lock(hooked_mutex);
          hooked.push_back(static_cast<int>(index));
        },
        groups);
    std::vector<bool> busy(row.slots, false);
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].task, static_cast<int>(i)) << "result " << i << " is its task's";
      busy[results[i].slot] = true;
    }
    // Hooks arrive in the order tasks finish, which grouping changes, so the list is sorted before
    // it is compared with 0, 1, 2 and so on. A missing or doubled call would show.
    std::sort(hooked.begin(), hooked.end());
    EXPECT_EQ(hooked, tasks) << "every task ends once";
    EXPECT_LE(loads.load(), row.most_loads);
    // Few loads alone would also be reached by running everything on one slot; this lower bound
    // rules that out.
    EXPECT_GE(std::count(busy.begin(), busy.end(), true), row.least_busy);
  }
}

TEST(OrderedConcurrentPool, AStopEndsAGroupedBatchWithSlotsLeftIdle) {
  std::vector<std::size_t> groups(40);
  // Four groups of 10 tasks on three slots, so at least one group has no slot of its own at the
  // start.
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = i % 4;
  std::atomic<int> loads{0};
  Pool pool(
      ocp::PoolOptions{3},
      [&](std::uint64_t id) {
        return std::make_unique<LoadingWorker>(id, groups, milliseconds(30), milliseconds(5), loads);
      },
      handler);
  pool.start_all();
  std::stop_source stop;
  auto batch = std::async(std::launch::async, [&] {
    return pool.run_batch(iota_tasks(40), stop.get_token(), Pool::CompletionHook{}, groups);
  });
  // A slot needs about 30 ms to load and 5 ms for each task, so at 60 ms each has finished a few
  // and the batch is far from its 40.
  std::this_thread::sleep_for(milliseconds(60));
  stop.request_stop();
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no hang";
  const std::vector<Output> results = batch.get();
  // Tasks that the stop kept from running hold the default -1, so counting values from 0 up counts
  // those that ran.
  const auto ran = std::count_if(results.begin(), results.end(), [](const Output& o) { return o.task >= 0; });
  EXPECT_GT(ran, 0);
  EXPECT_LT(ran, 40);
  // Two tasks with a single group entry: the lengths must match, and the call throws instead of
  // guessing a group for the second task.
  EXPECT_EQ(what_of([&] { (void)pool.run_batch(iota_tasks(2), std::stop_token{}, {}, {0}); }),
            "groups must name one group per task");
}
