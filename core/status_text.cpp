/*
 * Turns the enumerations of results, tasks and simulators into fixed lower-case words. Each
 * overload is a switch without a default that returns string literals, so the pointers stay valid
 * for the life of the program and no caller frees them. A value outside its enumeration matches no
 * case and falls to the return after the switch.
 */
#include "core/enums.h"
#include "core/result.h"
#include "core/task_status.h"

namespace cvn {

const char* to_string(TaskStatus status) noexcept {
  switch (status) {
    case TaskStatus::SUCCESS: return "success";
    case TaskStatus::SIMULATION_FAILED: return "simulation_failed";
    case TaskStatus::STARTUP_FAILED: return "startup_failed";
    case TaskStatus::TIMEOUT: return "timeout";
    case TaskStatus::TRANSPORT_FAILURE: return "transport_failure";
    case TaskStatus::EXCEPTION: return "exception";
  }
  // Reached by a number that names no member, for example static_cast<TaskStatus>(9), since the
  // cases cover 0 to 5.
  return "unknown";
}

const char* to_string(ResultStatus status) noexcept {
  switch (status) {
    case ResultStatus::OK: return "ok";
    case ResultStatus::DIRECTORY_NOT_FOUND: return "directory_not_found";
    case ResultStatus::FILE_NOT_FOUND: return "file_not_found";
    case ResultStatus::SIGNAL_NOT_FOUND: return "signal_not_found";
    case ResultStatus::UNSUPPORTED_FORMAT: return "unsupported_format";
    case ResultStatus::PARSE_ERROR: return "parse_error";
    case ResultStatus::INVALID_INPUT: return "invalid_input";
  }
  return "unknown";
}

const char* to_string(ResultFormat format) noexcept {
  switch (format) {
    case ResultFormat::UNKNOWN: return "unknown";
    case ResultFormat::PSF_ASCII: return "psf_ascii";
    case ResultFormat::BIN_PSF: return "bin_psf";
    case ResultFormat::PSFXL: return "psfxl";
    case ResultFormat::NSPICE_WRDATA: return "nspice_wrdata";
  }
  // The same word as for the UNKNOWN member, so the text alone can't tell an undetected format
  // from an out-of-range value.
  return "unknown";
}

const char* to_string(SimulatorKind kind) noexcept {
  switch (kind) {
    case SimulatorKind::SPECTRE: return "spectre";
    case SimulatorKind::NGSPICE: return "ngspice";
  }
  return "unknown";
}

const char* to_string(NgspiceBuiltinTask task) noexcept {
  switch (task) {
    case NgspiceBuiltinTask::RC_AC: return "rc_ac";
    case NgspiceBuiltinTask::RC_TRAN: return "rc_tran";
    case NgspiceBuiltinTask::RESISTOR_DIVIDER_DC: return "resistor_divider_dc";
  }
  return "unknown";
}

}  // namespace cvn
