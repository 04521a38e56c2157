// The ordered pool's own cost per task: batches of 100,000 empty tasks on 1,
// 2 and 16 slots. The worker does nothing, so the time is the pool's
// (slot hand-out, result store, runner threads).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ordered_concurrent_pool.h"

namespace {

class EmptyWorker final : public ocp::Worker<int, int> {
 public:
  void start() override {}
  int run(const int& task) override { return task; }
  void shutdown() override {}
};

void BM_PoolOverheadPerTask(benchmark::State& state) {
  const auto slots = static_cast<std::uint64_t>(state.range(0));
  constexpr int kTasks = 100000;
  ocp::OrderedConcurrentPool<int, int> pool(
      ocp::PoolOptions{slots}, [](std::uint64_t) { return std::make_unique<EmptyWorker>(); },
      [](std::uint64_t, const int&, std::exception_ptr) { return -1; });
  pool.start_all();
  const std::vector<int> tasks(kTasks, 1);
  for (auto _ : state) {
    std::vector<int> results = pool.run_batch(tasks);
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["ns_per_task"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kTasks,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PoolOverheadPerTask)->Arg(1)->Arg(2)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
