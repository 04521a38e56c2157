/*
 * Registers the module's small helper functions: version, simulator report, status texts and a
 * build-flag query.
 */
#include "core/result.h"
#include "core/task_status.h"
#include "discovery/simulator_discovery.h"
#include "python/bindings.h"
#include "workflow/version.h"

namespace py = pybind11;

namespace corvantide::python {

void register_module_functions(py::module_& m) {
  m.def("version", [] { return std::string(cvn::version()); });
  m.def("doctor", &cvn::doctor_report,
        "Report which simulators Corvantide can detect on this machine.");
  // The parameter type picks the cvn::to_string overload for this enum; task_status_text does the
  // same for TaskStatus.
  m.def(
      "status_text", [](cvn::ResultStatus status) { return std::string(cvn::to_string(status)); },
      py::arg("status"));
  m.def(
      "task_status_text",
      [](cvn::TaskStatus status) { return std::string(cvn::to_string(status)); },
      py::arg("status"));
  // The answer is fixed when the module is compiled, not looked up at run time.
  m.def("libpsf_reader_enabled", [] {
#ifdef CORVANTIDE_ENABLE_LIBPSF_READER
    return true;
#else
    return false;
#endif
  });
}

}  // namespace corvantide::python
