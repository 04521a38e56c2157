/*
 * Exposes the core enumerations as Python enums, with member names spelled as in C++. The
 * functions and records registered later take and return these types, which pybind11 can convert
 * only once they are registered.
 */
#include "core/enums.h"
#include "core/result.h"
#include "core/task_status.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace corvantide::python {

void register_enums(py::module_& m) {
  // The members are listed by hand, so an enumerator added to the core needs its own line here to
  // have a name in Python. Without export_values(), members are reached through the class, as in
  // ResultStatus.OK.
  py::enum_<cvn::ResultStatus>(m, "ResultStatus")
      .value("OK", cvn::ResultStatus::OK)
      .value("DIRECTORY_NOT_FOUND", cvn::ResultStatus::DIRECTORY_NOT_FOUND)
      .value("FILE_NOT_FOUND", cvn::ResultStatus::FILE_NOT_FOUND)
      .value("SIGNAL_NOT_FOUND", cvn::ResultStatus::SIGNAL_NOT_FOUND)
      .value("UNSUPPORTED_FORMAT", cvn::ResultStatus::UNSUPPORTED_FORMAT)
      .value("PARSE_ERROR", cvn::ResultStatus::PARSE_ERROR)
      .value("INVALID_INPUT", cvn::ResultStatus::INVALID_INPUT);

  py::enum_<cvn::TaskStatus>(m, "TaskStatus")
      .value("SUCCESS", cvn::TaskStatus::SUCCESS)
      .value("SIMULATION_FAILED", cvn::TaskStatus::SIMULATION_FAILED)
      .value("STARTUP_FAILED", cvn::TaskStatus::STARTUP_FAILED)
      .value("TIMEOUT", cvn::TaskStatus::TIMEOUT)
      .value("TRANSPORT_FAILURE", cvn::TaskStatus::TRANSPORT_FAILURE)
      .value("EXCEPTION", cvn::TaskStatus::EXCEPTION);

  py::enum_<cvn::SimulatorKind>(m, "SimulatorKind")
      .value("SPECTRE", cvn::SimulatorKind::SPECTRE)
      .value("NGSPICE", cvn::SimulatorKind::NGSPICE);

  // UNKNOWN is also the value the module's readers pass to the core to ask for format detection.
  py::enum_<cvn::ResultFormat>(m, "ResultFormat")
      .value("UNKNOWN", cvn::ResultFormat::UNKNOWN)
      .value("PSF_ASCII", cvn::ResultFormat::PSF_ASCII)
      .value("BIN_PSF", cvn::ResultFormat::BIN_PSF)
      .value("PSFXL", cvn::ResultFormat::PSFXL)
      .value("NSPICE_WRDATA", cvn::ResultFormat::NSPICE_WRDATA);

  py::enum_<cvn::NgspiceBuiltinTask>(m, "NgspiceBuiltinTask")
      .value("RC_AC", cvn::NgspiceBuiltinTask::RC_AC)
      .value("RC_TRAN", cvn::NgspiceBuiltinTask::RC_TRAN)
      .value("RESISTOR_DIVIDER_DC", cvn::NgspiceBuiltinTask::RESISTOR_DIVIDER_DC);
}

}  // namespace corvantide::python
