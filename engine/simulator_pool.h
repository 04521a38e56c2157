#pragma once

#include <memory>
#include <string>
#include <vector>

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
  void shutdown_all();
  [[nodiscard]] std::vector<TaskResult> evaluate_batch(const std::vector<Case>& cases);
  [[nodiscard]] std::vector<std::string> worker_work_dirs() const;

 private:
  using Pool = ocp::OrderedConcurrentPool<Case, TaskResult>;

  EvaluatorOptions options_;
  std::string workspace_root_;
  std::vector<std::string> worker_work_dirs_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace cvn
