// Interrupting the real ngspice from another thread: through the session and
// through a whole batch that is stopped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ngspice_test_support.h"
#include "sessions/ngspice_session.h"
#include "workflow/simulation.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;

// A transient of ten million points: ngspice needs far longer than any test
// waits, so only an interrupt ends it before its time limit.
const Case kSlowCase{{"tran_step_s", 1e-13}, {"tran_stop_s", 1e-6}};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits (with a generous limit, so a fault fails instead of hanging) until
// the condition holds.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Children of this process that run ngspice in batch mode (not the version
// check of the simulator's discovery).
std::size_t batch_ngspice_children() {
  std::size_t count = 0;
  for (const int pid : testing::child_processes()) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    if (text.find(std::string("\0-b\0", 4)) != std::string::npos) ++count;
  }
  return count;
}

class NgspiceInterruptTest : public testing::ChildCheckedTest {
 protected:
  testing::TempDir dir_;
};

TEST_F(NgspiceInterruptTest, InterruptEndsTheRunningCaseAndTheSessionRunsTheNext) {
  NgspiceSession session(0, EvaluatorOptions{}, dir_.file("work"), NgspiceBuiltinTask::RC_TRAN);
  session.interrupt();  // idle: nothing to do, and it does not stick
  auto running = std::async(std::launch::async, [&] { return session.run(kSlowCase, 120s); });
  ASSERT_TRUE(eventually([] { return batch_ngspice_children() >= 1; }));
  session.interrupt();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the interrupt did not end the run";
  const TaskResult interrupted = running.get();
  EXPECT_EQ(interrupted.status, TaskStatus::TRANSPORT_FAILURE);
  EXPECT_TRUE(starts_with(interrupted.message, "interrupted: ngspice was killed"))
      << interrupted.message;
  EXPECT_EQ(testing::leftover_children(), "");

  const TaskResult next = session.run({}, 60s);
  EXPECT_EQ(next.status, TaskStatus::SUCCESS) << next.message;
}

TEST_F(NgspiceInterruptTest, StoppedBatchKillsRunningCasesAndStartsNoOther) {
  SimulationOptions options;
  options.simulator = SimulatorKind::NGSPICE;
  options.netlist_path = "builtin";
  options.workers = 2;
  options.work_dir_base = dir_.path();
  options.timeout_seconds = 120;
  options.ngspice_task = NgspiceBuiltinTask::RC_TRAN;
  Simulation simulation(options);
  for (const auto& [name, value] : kSlowCase) simulation.add_parameter(name, value);

  std::stop_source stop;
  const std::vector<Case> cases(8, Case{});
  auto batch =
      std::async(std::launch::async, [&] { return simulation.run(cases, stop.get_token()); });
  ASSERT_TRUE(eventually([] { return batch_ngspice_children() >= 2; }));
  stop.request_stop();
  ASSERT_EQ(batch.wait_for(30s), std::future_status::ready) << "the stop did not end the batch";
  const std::vector<SimulationResult> results = batch.get();
  ASSERT_EQ(results.size(), cases.size());
  int interrupted = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const SimulationResult& result = results[i];
    if (result.status() == TaskStatus::TRANSPORT_FAILURE) {
      EXPECT_TRUE(starts_with(result.message(), "interrupted: ")) << result.message();
      ++interrupted;
    } else {
      EXPECT_EQ(result.status(), TaskStatus::EXCEPTION);
      EXPECT_EQ(result.message(), "not run: the batch was stopped");
    }
  }
  EXPECT_EQ(interrupted, 2);  // one per slot: the cases running at the stop
  EXPECT_EQ(testing::leftover_children(), "");

  // The same simulation runs its next batch on the same sessions.
  const std::vector<SimulationResult> next = simulation.run({{{"tran_stop_s", 1e-8},
                                                              {"tran_step_s", 1e-11}}});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].ok()) << next[0].message();
}

}  // namespace
}  // namespace cvn
