#pragma once

#include <cstdint>
#include <string>

#include "core/enums.h"
#include "core/task_status.h"

namespace cvn {

// The outcome of one case. A plain value: sessions fill it, the pools carry it
// back in case order, the workflow wraps it. A default-constructed result has
// status EXCEPTION, so a slot that was never written reads as a failure.
struct TaskResult {
  TaskStatus status = TaskStatus::EXCEPTION;
  // Working directory of the slot that ran the case (or the case's snapshot);
  // the simulator's output lies in or below it.
  std::string work_dir;
  // Output format when the session knows it; UNKNOWN lets readers detect it.
  ResultFormat result_format = ResultFormat::UNKNOWN;
  // Exit status of the simulator process when a process exit caused the failure; 0 otherwise.
  std::int32_t exit_code = 0;
  // Human-readable reason of a failure; empty on success.
  std::string message;
  // key=value pairs joined by ';' describing a successful run; empty on failure.
  std::string detail;

  [[nodiscard]] static TaskResult success(std::string work_dir, std::string detail);
  [[nodiscard]] static TaskResult failure(TaskStatus status, std::string work_dir,
                                          std::string message, int exit_code);
};

}  // namespace cvn
