/*
 * Runs batches of cases on a fixed set of worker slots, each tied to one session and one
 * directory. The constructor prepares the directories and hands the pool two callbacks: one builds
 * a session per slot, the other turns an escaped exception into a result. Starting and batch calls
 * then go through the pool, and the overloads with a stop token hold a BatchInterrupter over the
 * interruptible sessions while the pool works.
 */
#include "engine/simulator_pool.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/batch_interrupter.h"
#include "engine/workspace.h"

namespace cvn {
namespace {

// Adapts one session to the pool's worker interface.
class SimulatorPoolWorker final : public ocp::Worker<Case, TaskResult> {
 public:
  SimulatorPoolWorker(std::unique_ptr<SimulatorSession> session, std::chrono::seconds timeout)
      : session_(std::move(session)), timeout_(timeout) {}

  void start() override { session_->start(); }

  TaskResult run(const Case& parameters) override {
    TaskResult result = session_->run(parameters, timeout_);
    // Filling in the directory here matters beyond reporting: evaluate_batch reads an empty
    // work_dir as one sign that a case never reached a worker.
    if (result.work_dir.empty()) result.work_dir = session_->work_dir();
    return result;
  }

  void shutdown() override { session_->stop(true); }

 private:
  std::unique_ptr<SimulatorSession> session_;
  std::chrono::seconds timeout_;
};

}  // namespace

SimulatorPool::SimulatorPool(EvaluatorOptions options, std::string workspace_root,
                             SessionFactory factory)
    : options_(std::move(options)), workspace_root_(std::move(workspace_root)) {
  // Checked before the count is cast to an unsigned type for the pool, where a negative number
  // would become huge.
  if (options_.num_workers <= 0) {
    throw std::invalid_argument("num_workers must be positive");
  }
  if (!factory) {
    throw std::invalid_argument("session factory is required");
  }
  // The directories must exist as strings before the pool is made, because both callbacks index
  // this vector by worker id. Two workers under "ws" get "ws/worker_0" and "ws/worker_1".
  for (std::int32_t i = 0; i < options_.num_workers; ++i) {
    worker_work_dirs_.push_back(join_path(workspace_root_, "worker_" + std::to_string(i)));
  }
  auto worker_factory = [this, factory = std::move(factory)](
                            std::uint64_t id) -> std::unique_ptr<ocp::Worker<Case, TaskResult>> {
    std::unique_ptr<SimulatorSession> session =
        factory(id, options_, worker_work_dirs_[static_cast<std::size_t>(id)]);
    if (!session) {
      throw std::runtime_error("session factory returned null");
    }
    // The cast yields null for a session that is not Interruptible. The raw pointer stays valid
    // after the move below, which transfers ownership without moving the session object.
    if (auto* interruptible = dynamic_cast<Interruptible*>(session.get())) {
      interruptible_sessions_.push_back(interruptible);
    }
    return std::make_unique<SimulatorPoolWorker>(std::move(session),
                                                 std::chrono::seconds(options_.timeout_seconds));
  };
  auto failure_handler = [this](std::uint64_t id, const Case&, std::exception_ptr error) {
    std::string message = "unknown exception";
    // Rethrowing a null exception_ptr is undefined, so the default message stands in that case, as
    // it does for exceptions not derived from std::exception.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    }
    return TaskResult::failure(TaskStatus::EXCEPTION,
                               worker_work_dirs_[static_cast<std::size_t>(id)],
                               std::move(message), 0);
  };
  pool_ = std::make_unique<Pool>(
      ocp::PoolOptions{static_cast<std::uint64_t>(options_.num_workers)},
      std::move(worker_factory), std::move(failure_handler));
}

// pool_ is the last member declared, so it is destroyed first, while the vectors its callbacks
// reach through this still exist.
SimulatorPool::~SimulatorPool() = default;

void SimulatorPool::start_all() { pool_->start_all(); }

void SimulatorPool::start_all(std::stop_token stop) {
  const BatchInterrupter interrupter(std::move(stop), interruptible_sessions_);
  pool_->start_all();
}

void SimulatorPool::shutdown_all() { pool_->shutdown_all(); }

std::vector<TaskResult> SimulatorPool::evaluate_batch(const std::vector<Case>& cases) {
  if (cases.empty()) return {};
  return pool_->run_batch(cases);
}

std::vector<TaskResult> SimulatorPool::evaluate_batch(const std::vector<Case>& cases,
                                                     std::stop_token stop) {
  if (cases.empty()) return {};
  std::vector<TaskResult> results;
  {
    // The inner block ends the interrupter before the results are relabelled.
    const BatchInterrupter interrupter(stop, interruptible_sessions_);
    results = pool_->run_batch(cases, stop, Pool::CompletionHook{});
  }
  // Stop may also arrive once cases have finished, so the test below needs all three signs and
  // leaves other results untouched.
  if (stop.stop_requested()) {
    // A case that never started has no slot; its default result says why.
    for (TaskResult& result : results) {
      if (result.status == TaskStatus::EXCEPTION && result.work_dir.empty() &&
          result.message.empty()) {
        result.message = "not run: the batch was stopped";
      }
    }
  }
  return results;
}

std::vector<std::string> SimulatorPool::worker_work_dirs() const { return worker_work_dirs_; }

}  // namespace cvn
