// The corvantide module. pybind11's module initialisation first refuses an
// interpreter of another minor version than the one the module was built for.
#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/utf8_text.h"

PYBIND11_MODULE(corvantide, m) {
  using namespace corvantide::python;
  // The stub file carries the signatures; only doctor() has a docstring.
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() = "pybind11 bindings for Corvantide workflow and result readers";
  corvantide::python::register_utf8_exception_translator();
  register_enums(m);
  register_records(m);
  register_workflow(m);
  register_module_functions(m);
  register_readers_and_analyses(m);
}
