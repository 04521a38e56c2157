#pragma once

// One registration function per concept; the module definition calls them in
// the order in which the module's attributes are created.

#include <pybind11/pybind11.h>

// The one interpreter symbol the bindings use that newer CPython releases no
// longer export. A weak reference lets the module load far enough under such
// an interpreter for its initialisation to refuse it with the version-mismatch
// ImportError, instead of failing in the dynamic loader with an unnamed symbol.
#pragma weak _PyThreadState_UncheckedGet

namespace corvantide::python {

void register_enums(pybind11::module_& m);
void register_records(pybind11::module_& m);
void register_workflow(pybind11::module_& m);
void register_module_functions(pybind11::module_& m);
void register_readers_and_analyses(pybind11::module_& m);

}  // namespace corvantide::python
