#pragma once

#include <pybind11/pybind11.h>

namespace corvantide::python {

void register_module_functions(pybind11::module_& m);

}  // namespace corvantide::python
