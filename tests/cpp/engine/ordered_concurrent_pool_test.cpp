#include "engine/ordered_concurrent_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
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
  int task = -1;
  bool from_handler = false;
};

// Shared record of what the workers did, so tests can check invariants after a batch.
struct Journal {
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
    if (busy_.exchange(true)) ++journal_.overlaps;
    {
      std::lock_guard<std::mutex> lock(journal_.mutex);
      journal_.run_order.push_back(id_);
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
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

Output handler(std::uint64_t slot, const int& task, std::exception_ptr) {
  return Output{slot, task, true};
}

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
  EXPECT_EQ(what_of([&] { Pool(ocp::PoolOptions{0}, nullptr, nullptr); }),
            "worker_count must be positive");
  EXPECT_EQ(what_of([&] { Pool(ocp::PoolOptions{2}, nullptr, handler); }),
            "worker factory is required");
  EXPECT_EQ(what_of([&] { Pool(ocp::PoolOptions{2}, factory, nullptr); }),
            "failure handler is required");
  EXPECT_EQ(journal.constructed, 0);
}

TEST(OrderedConcurrentPool, NullWorkerDestroysEarlierWorkersWithoutShutdown) {
  Journal journal;
  auto factory = [&](std::uint64_t id) -> std::unique_ptr<ocp::Worker<int, Output>> {
    if (id == 2) return nullptr;
    return std::make_unique<TestWorker>(id, journal);
  };
  EXPECT_THROW(
      {
        try {
          Pool(ocp::PoolOptions{4}, factory, handler);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "worker factory returned null");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(journal.constructed, 2);
  EXPECT_EQ(journal.destroyed, 2);
  EXPECT_EQ(journal.shutdowns, 0);
}

TEST(OrderedConcurrentPool, EmptyBatchNeedsNoStartButOneTaskDoes) {
  Journal journal;
  auto pool = make_pool(journal, 2);
  EXPECT_TRUE(pool->run_batch({}).empty());
  EXPECT_EQ(what_of([&] { (void)pool->run_batch({1}); }),
            "ordered concurrent pool has not been started");
}

TEST(OrderedConcurrentPool, ResultsInTaskOrderAndNoWorkerRunsTwoTasksAtOnce) {
  Journal journal;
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
        return std::make_unique<TestWorker>(id, journal, -1, id >= 1);
      },
      handler);
  EXPECT_EQ(what_of([&] { pool.start_all(); }), "worker 1 cannot start");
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
  for (int i = 0; i < 6; ++i) (void)pool->run_batch({i});
  EXPECT_EQ(journal.run_order, (std::vector<std::uint64_t>{0, 1, 2, 0, 1, 2}));
}

TEST(OrderedConcurrentPool, HugeBatchKeepsOrderWithThreadsBoundedBySlots) {
  constexpr int kTasks = 100000;
  constexpr std::uint64_t kSlots = 16;
  std::atomic<int> max_threads{0};
  std::atomic<int> runs{0};

  class SamplingWorker : public ocp::Worker<int, Output> {
   public:
    SamplingWorker(std::uint64_t id, std::atomic<int>& max_threads, std::atomic<int>& runs)
        : id_(id), max_threads_(max_threads), runs_(runs) {}
    void start() override {}
    void shutdown() override {}
    Output run(const int& task) override {
      // Sampling /proc on every task would dominate; every 97th is plenty.
      if (runs_.fetch_add(1) % 97 == 0) {
        const int threads = process_thread_count();
        int seen = max_threads_.load();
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
  EXPECT_LE(max_threads.load(), baseline + static_cast<int>(kSlots) + 2);
}

TEST(OrderedConcurrentPool, BatchesFromSeveralThreadsShareTheSlots) {
  Journal journal;
  auto pool = make_pool(journal, 2, -1, milliseconds(1));
  pool->start_all();
  std::vector<std::future<std::vector<Output>>> batches;
  for (int b = 0; b < 4; ++b) {
    batches.push_back(std::async(std::launch::async, [&pool, b] {
      std::vector<int> tasks;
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
  auto pool = make_pool(journal, 2, -1, milliseconds(20));
  pool->start_all();
  auto batch = std::async(std::launch::async, [&] { return pool->run_batch(iota_tasks(50)); });
  std::this_thread::sleep_for(milliseconds(50));
  pool->shutdown_all();
  // Guard against a hang: the batch must end soon after the stop.
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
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

}  // namespace
