// The corvantide module: registers each concept's bindings in turn. The
// bindings only convert; every computation is the core's.
#include <pybind11/pybind11.h>

#include "python/bindings.h"

PYBIND11_MODULE(corvantide, m) {
  m.doc() = "pybind11 bindings for Corvantide workflow and result readers";
  corvantide::python::register_module_functions(m);
}
