#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/enums.h"
#include "core/task_result.h"

namespace cvn {

// One case: parameter name -> value, in ascending byte order of the names.
using Case = std::map<std::string, double>;

// Configuration of an evaluator and of the sessions it makes.
struct EvaluatorOptions {
  std::string netlist_path;                         // netlist a Spectre session runs
  std::int32_t num_workers = 16;                    // number of worker slots
  std::string work_dir_base = "local/runtime/workers";  // parent of the workspace
  std::string workspace_namespace;                  // workspace directory name; generated when empty
  ResultFormat result_format = ResultFormat::UNKNOWN;  // Spectre output format; UNKNOWN detects it
  std::int32_t timeout_seconds = 60;                // time limit of every run (and Spectre's start-up)
  std::int32_t restart_attempts = 1;                // Spectre retries on a fresh process after a transport failure
};

// One simulator session, bound to one worker slot and one working directory
// for its whole life. Used by one thread at a time.
class SimulatorSession {
 public:
  SimulatorSession() = default;
  SimulatorSession(const SimulatorSession&) = delete;
  SimulatorSession& operator=(const SimulatorSession&) = delete;
  virtual ~SimulatorSession() = default;

  // Makes the session ready to run cases; returns at once when already
  // started. Throws a standard exception with a message on failure.
  virtual void start() = 0;
  // Runs one case. Problems of the case are failure results, never exceptions.
  [[nodiscard]] virtual TaskResult run(const Case& parameters, std::chrono::seconds timeout) = 0;
  // Ends the session's process or state. graceful asks a process to quit
  // before it is waited for and killed. Never throws.
  virtual void stop(bool graceful) noexcept = 0;
  [[nodiscard]] virtual std::uint64_t worker_id() const noexcept = 0;
  [[nodiscard]] virtual const std::string& work_dir() const noexcept = 0;
};

// Makes (but does not start) the session of one slot.
using SessionFactory = std::function<std::unique_ptr<SimulatorSession>(
    std::uint64_t worker_id, const EvaluatorOptions& options, const std::string& work_dir)>;

}  // namespace cvn
