#pragma once

#include <cstdint>
#include <string>

#include "core/enums.h"
#include "core/result.h"
#include "core/task_result.h"

namespace cvn {

// The outcome of one case of a simulation, with readers for its output. An
// immutable value: it owns its data and stays usable after its simulation
// has been cleaned up. Readers never throw for a failed case or a missing
// file; they report it in the returned Result.
class SimulationResult {
 public:
  explicit SimulationResult(TaskResult result);

  [[nodiscard]] bool ok() const noexcept { return status_ == TaskStatus::SUCCESS; }
  [[nodiscard]] TaskStatus status() const noexcept { return status_; }
  [[nodiscard]] std::string status_text() const { return to_string(status_); }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] const std::string& work_dir() const noexcept { return work_dir_; }
  [[nodiscard]] ResultFormat result_format() const noexcept { return result_format_; }

  // Where this case's result files lie: the work directory for ngspice
  // output, else the ".raw" subdirectory or the work directory itself.
  [[nodiscard]] Result<ResultDirectory> result_directory() const;
  [[nodiscard]] Result<ScalarValue> read_dc(const std::string& signal_name) const;
  [[nodiscard]] Result<DcSweep> read_dc_sweep(const std::string& sweep_name,
                                              const std::string& signal_name,
                                              const std::string& filename) const;
  [[nodiscard]] Result<AcResponse> read_ac(const std::string& signal_name,
                                           const std::string& filename) const;
  [[nodiscard]] Result<TranWaveform> read_tran(const std::string& signal_name,
                                               const std::string& filename) const;

 private:
  // The failure every reader returns when the case did not succeed; OK otherwise.
  template <typename T>
  [[nodiscard]] Result<T> task_failure() const;

  TaskStatus status_;
  std::string work_dir_;
  ResultFormat result_format_;
  // Kept with the case's record although no accessor exposes it.
  [[maybe_unused]] std::int32_t exit_code_;
  std::string message_;
  std::string detail_;
};

}  // namespace cvn
