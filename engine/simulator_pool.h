#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/interruptible.h"
#include "engine/ordered_concurrent_pool.h"
#include "engine/simulator_session.h"

namespace cvn {

// Gives every worker slot a working directory and a session, and turns
// exceptions escaping a session into EXCEPTION results.
class SimulatorPool {
 public:
  SimulatorPool(EvaluatorOptions options, std::string workspace_root, SessionFactory factory);
  SimulatorPool(const SimulatorPool&) = delete;
  SimulatorPool& operator=(const SimulatorPool&) = delete;
  ~SimulatorPool();

  void start_all();
  // As start_all; a stop requested meanwhile interrupts the sessions that
  // are Interruptible, whose start-up then fails.
  void start_all(std::stop_token stop);
  void shutdown_all();
  [[nodiscard]] std::vector<TaskResult> evaluate_batch(const std::vector<Case>& cases);
  // As evaluate_batch, and cancellable from another thread: once stop is
  // requested no further case starts and every session that is Interruptible
  // is interrupted, so its running case ends at once with a failure. Cases
  // that never started come back as EXCEPTION results with the message
  // "not run: the batch was stopped".
  [[nodiscard]] std::vector<TaskResult> evaluate_batch(const std::vector<Case>& cases,
                                                       std::stop_token stop);
  [[nodiscard]] std::vector<std::string> worker_work_dirs() const;

 private:
  using Pool = ocp::OrderedConcurrentPool<Case, TaskResult>;

  EvaluatorOptions options_;
  std::string workspace_root_;
  std::vector<std::string> worker_work_dirs_;
  std::vector<Interruptible*> interruptible_sessions_;  // owned by the pool's workers
  std::unique_ptr<Pool> pool_;
};

}  // namespace cvn
