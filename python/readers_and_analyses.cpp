#include "python/bindings.h"

namespace corvantide::python {

void register_readers_and_analyses(pybind11::module_&) {}

}  // namespace corvantide::python
