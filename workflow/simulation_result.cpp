/*
 * Turns a finished task's record into typed readings of its output. The constructor takes over the
 * record's data, and the readers are const, so they need no particular call order. Each reader
 * first lets task_failure stop it if the task did not succeed, then branches on the result format.
 * Ngspice wrdata is read from a file path built by ngspice_path, while other formats go through
 * result_directory to locate the folder before a format-aware reader parses it. Errors at any
 * stage come back in the returned Result.
 */
#include "workflow/simulation_result.h"

#include <utility>

#include "engine/workspace.h"
#include "results/result_directory.h"
#include "results/result_readers.h"
#include "sessions/ngspice_wrdata.h"

namespace cvn {
namespace {

// ngspice output lies in the fixture's file; a caller who passes the Spectre
// default name (or none) gets the fixture's file instead.
std::string ngspice_path(const std::string& work_dir, const std::string& filename,
                         const char* spectre_default, const char* ngspice_name) {
  // Both arms yield a std::string value, so name binds to a temporary whose lifetime lasts until
  // the function returns.
  const std::string& name =
      (filename.empty() || filename == spectre_default) ? std::string(ngspice_name) : filename;
  // An absolute path is used as is, so work_dir has no effect on it.
  if (!name.empty() && name.front() == '/') return name;
  return join_path(work_dir, name);
}

}  // namespace

// Takes the record by value and moves its strings out, so a caller passing a temporary avoids
// copying them.
SimulationResult::SimulationResult(TaskResult result)
    : status_(result.status),
      work_dir_(std::move(result.work_dir)),
      result_format_(result.result_format),
      exit_code_(result.exit_code),
      message_(std::move(result.message)),
      detail_(std::move(result.detail)) {}

template <typename T>
Result<T> SimulationResult::task_failure() const {
  // Callers continue only if ok() holds, so a default-constructed Result has to count as success.
  if (status_ == TaskStatus::SUCCESS) return Result<T>{};
  if (message_.empty()) {
    return make_error<T>(ResultStatus::INVALID_INPUT, "simulation task did not succeed");
  }
  return make_error<T>(ResultStatus::INVALID_INPUT,
                       "simulation task did not succeed: " + message_);
}

Result<ResultDirectory> SimulationResult::result_directory() const {
  if (auto failure = task_failure<ResultDirectory>(); !failure.ok()) return failure;
  if (result_format_ == ResultFormat::NSPICE_WRDATA) {
    if (work_dir_.empty()) {
      return make_error<ResultDirectory>(ResultStatus::INVALID_INPUT,
                                         "work_dir must not be empty");
    }
    return make_ok(ResultDirectory{work_dir_, false});
  }
  return find_result_directory(work_dir_);
}

Result<ScalarValue> SimulationResult::read_dc(const std::string& signal_name) const {
  if (auto failure = task_failure<ScalarValue>(); !failure.ok()) return failure;
  // Tested after the task check, so a failed ngspice task reports its own failure rather than the
  // unsupported format.
  if (result_format_ == ResultFormat::NSPICE_WRDATA) {
    return make_error<ScalarValue>(
        ResultStatus::UNSUPPORTED_FORMAT,
        "Ngspice wrdata scalar DC reading is not supported by the workflow facade");
  }
  const Result<ResultDirectory> directory = result_directory();
  // The error is rebuilt because the Result types differ; only status and message carry over.
  if (!directory.ok()) return make_error<ScalarValue>(directory.status, directory.message);
  return read_dc_value(directory.data.path, signal_name, result_format_);
}

Result<DcSweep> SimulationResult::read_dc_sweep(const std::string& sweep_name,
                                                const std::string& signal_name,
                                                const std::string& filename) const {
  if (auto failure = task_failure<DcSweep>(); !failure.ok()) return failure;
  if (result_format_ == ResultFormat::NSPICE_WRDATA) {
    // With filename "dc.dc" or "" this reads resistor_divider_dc.out under work_dir_; "my.out"
    // keeps its name there.
    return read_ngspice_wrdata_dc_sweep(
        ngspice_path(work_dir_, filename, "dc.dc", "resistor_divider_dc.out"), sweep_name,
        signal_name);
  }
  const Result<ResultDirectory> directory = result_directory();
  if (!directory.ok()) return make_error<DcSweep>(directory.status, directory.message);
  // The cvn:: qualifier is required: unqualified, the name would find this member and hide the
  // free function.
  return cvn::read_dc_sweep(directory.data.path, sweep_name, signal_name, filename,
                            result_format_);
}

Result<AcResponse> SimulationResult::read_ac(const std::string& signal_name,
                                             const std::string& filename) const {
  if (auto failure = task_failure<AcResponse>(); !failure.ok()) return failure;
  if (result_format_ == ResultFormat::NSPICE_WRDATA) {
    return read_ngspice_wrdata_ac_response(
        ngspice_path(work_dir_, filename, "ac.ac", "rc_ac.out"), signal_name);
  }
  const Result<ResultDirectory> directory = result_directory();
  if (!directory.ok()) return make_error<AcResponse>(directory.status, directory.message);
  // Unlike the ngspice branch, filename is passed on unchanged, even when empty.
  return read_ac_response(directory.data.path, signal_name, filename, result_format_);
}

Result<TranWaveform> SimulationResult::read_tran(const std::string& signal_name,
                                                 const std::string& filename) const {
  if (auto failure = task_failure<TranWaveform>(); !failure.ok()) return failure;
  if (result_format_ == ResultFormat::NSPICE_WRDATA) {
    return read_ngspice_wrdata_tran_waveform(
        ngspice_path(work_dir_, filename, "tran.tran", "rc_tran.out"), signal_name);
  }
  const Result<ResultDirectory> directory = result_directory();
  if (!directory.ok()) return make_error<TranWaveform>(directory.status, directory.message);
  return read_tran_waveform(directory.data.path, signal_name, filename, result_format_);
}

}  // namespace cvn
