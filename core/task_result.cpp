/*
 * Both factories start from a default-constructed result and move their strings in, so a field
 * they don't set keeps its default: exit_code 0 on success, an empty detail on failure, format
 * UNKNOWN on both.
 */
#include "core/task_result.h"

#include <utility>

namespace cvn {

TaskResult TaskResult::success(std::string work_dir, std::string detail) {
  TaskResult result;
  result.status = TaskStatus::SUCCESS;
  result.work_dir = std::move(work_dir);
  result.detail = std::move(detail);
  return result;
}

TaskResult TaskResult::failure(TaskStatus status, std::string work_dir, std::string message,
                               int exit_code) {
  TaskResult result;
  result.status = status;
  result.work_dir = std::move(work_dir);
  result.message = std::move(message);
  result.exit_code = exit_code;
  return result;
}

}  // namespace cvn
