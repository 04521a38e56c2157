/*
 * Runs batches of cases on one pool of simulator sessions kept between batches. Construction
 * settles the workspace path and starts the pool, run hands it the batches, and cleanup and
 * reload_workers stop or restart it. A moved-from evaluator has no pool, so the methods test pool_
 * before using it.
 */
#include "engine/evaluator.h"

#include <stdexcept>
#include <utility>

#include "engine/workspace.h"

namespace cvn {

Evaluator::Evaluator(EvaluatorOptions options, SessionFactory factory)
    : Evaluator(std::move(options), std::move(factory), std::stop_token{}) {}

Evaluator::Evaluator(EvaluatorOptions options, SessionFactory factory, std::stop_token start_stop)
    : options_(std::move(options)) {
  // Written back into options_ so that options() and the pool see the name workspace_root_ is
  // built from.
  if (options_.workspace_namespace.empty()) {
    options_.workspace_namespace = generate_workspace_namespace();
  }
  workspace_root_ = join_path(options_.work_dir_base, options_.workspace_namespace);
  pool_ = std::make_unique<SimulatorPool>(options_, workspace_root_, std::move(factory));
  // If this throws, ~Evaluator does not run; destroying the member pool_ releases the pool.
  pool_->start_all(std::move(start_stop));
}

Evaluator::Evaluator(Evaluator&& other) noexcept
    : options_(std::move(other.options_)),
      workspace_root_(std::move(other.workspace_root_)),
      pool_(std::move(other.pool_)) {}

Evaluator& Evaluator::operator=(Evaluator&& other) noexcept {
  if (this != &other) {
    // Set aside so that the old pool is destroyed only once this object holds its new state.
    std::unique_ptr<SimulatorPool> previous = std::move(pool_);
    options_ = std::move(other.options_);
    workspace_root_ = std::move(other.workspace_root_);
    pool_ = std::move(other.pool_);
    previous.reset();  // shuts the previous sessions down
  }
  return *this;
}

Evaluator::~Evaluator() { cleanup(); }

std::vector<TaskResult> Evaluator::run(const std::vector<Case>& cases) {
  // Comes before the pool test, so an empty batch never throws, even without a pool.
  if (cases.empty()) return {};
  if (!pool_) throw std::runtime_error("evaluator has no simulator pool");
  return pool_->evaluate_batch(cases);
}

std::vector<TaskResult> Evaluator::run(const std::vector<Case>& cases, std::stop_token stop) {
  if (cases.empty()) return {};
  if (!pool_) throw std::runtime_error("evaluator has no simulator pool");
  return pool_->evaluate_batch(cases, std::move(stop));
}

void Evaluator::cleanup() {
  if (pool_) pool_->shutdown_all();
}

void Evaluator::reload_workers() {
  if (!pool_) throw std::runtime_error("evaluator has no simulator pool");
  pool_->shutdown_all();
  pool_->start_all();
}

std::vector<std::string> Evaluator::worker_work_dirs() const {
  if (!pool_) return {};
  return pool_->worker_work_dirs();
}

}  // namespace cvn
