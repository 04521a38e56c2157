#pragma once

// The companion package's compiled part, corvantide_batch._native: one
// registration function per concept, called by the module definition.

#include <pybind11/pybind11.h>

// As in the corvantide module: a weak reference to the one interpreter symbol
// that newer CPython releases no longer export, so a mismatched interpreter
// gets pybind11's version ImportError instead of a loader error.
#pragma weak _PyThreadState_UncheckedGet

namespace corvantide::batch_native {

void register_plots(pybind11::module_& m);
void register_rawfile(pybind11::module_& m);
void register_batch(pybind11::module_& m);
void register_netlist(pybind11::module_& m);

}  // namespace corvantide::batch_native
