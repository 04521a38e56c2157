#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/simulator_pool.h"
#include "engine/simulator_session.h"

namespace cvn {

// Fixes a workspace directory, owns one simulator pool, starts its sessions
// and runs batches of cases on them.
class Evaluator {
 public:
  // Starts every session in parallel; fails with the first session's exception
  // (all sessions stopped) when one cannot start.
  Evaluator(EvaluatorOptions options, SessionFactory factory);
  // As above; a stop requested while the sessions start interrupts them
  // (SimulatorPool::start_all), and the constructor throws.
  Evaluator(EvaluatorOptions options, SessionFactory factory, std::stop_token start_stop);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;
  Evaluator(Evaluator&& other) noexcept;
  Evaluator& operator=(Evaluator&& other) noexcept;
  ~Evaluator();

  // One result per case, in case order.
  [[nodiscard]] std::vector<TaskResult> run(const std::vector<Case>& cases);
  // As run, cancellable from another thread (SimulatorPool::evaluate_batch).
  [[nodiscard]] std::vector<TaskResult> run(const std::vector<Case>& cases, std::stop_token stop);
  // Stops every session; they can be started again with reload_workers.
  void cleanup();
  // Stops and starts every session again.
  void reload_workers();
  [[nodiscard]] std::vector<std::string> worker_work_dirs() const;
  [[nodiscard]] const std::string& workspace_root() const noexcept { return workspace_root_; }
  [[nodiscard]] const EvaluatorOptions& options() const noexcept { return options_; }

 private:
  EvaluatorOptions options_;
  std::string workspace_root_;
  std::unique_ptr<SimulatorPool> pool_;
};

}  // namespace cvn
