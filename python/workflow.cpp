#include "python/bindings.h"

namespace corvantide::python {

void register_workflow(pybind11::module_&) {}

}  // namespace corvantide::python
