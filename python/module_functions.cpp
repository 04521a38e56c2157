#include "python/bindings.h"
#include "workflow/version.h"

namespace py = pybind11;

namespace corvantide::python {

void register_module_functions(py::module_& m) {
  m.def("version", [] { return std::string(cvn::version()); });
}

}  // namespace corvantide::python
