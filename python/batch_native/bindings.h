#pragma once

// The companion package's compiled part, corvantide_batch._native: one
// registration function per concept, called by the module definition.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "netlist/netlist_reading.h"

// As in the corvantide module: a weak reference to the one interpreter symbol
// that newer CPython releases no longer export, so a mismatched interpreter
// gets pybind11's version ImportError instead of a loader error.
#pragma weak _PyThreadState_UncheckedGet

namespace corvantide::batch_native {

// A netlist and the files it names, read once (netlist/netlist_reading.h).
struct PyNetlistFiles {
  std::vector<std::string> paths;  // the netlist first, then every named file, real paths
  std::string digest;
  bool empty = false;
  std::string error;  // "" when the netlist and its files could be read or left aside
  std::shared_ptr<const cvn::NetlistReading> reading;  // null when error is set
};

void register_plots(pybind11::module_& m);
void register_plot_fields(pybind11::module_& m);
void register_rawfile(pybind11::module_& m);
void register_psf(pybind11::module_& m);
void register_batch(pybind11::module_& m);
void register_checksum(pybind11::module_& m);
void register_netlist(pybind11::module_& m);
void register_case_texts(pybind11::module_& m);

}  // namespace corvantide::batch_native
