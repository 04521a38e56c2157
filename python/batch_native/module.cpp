// corvantide_batch._native: arrays from the core's buffers, the rawfile
// reader, the batch runner with its progress and cancel, and the store's
// checksum and plot reading. The Python files of corvantide_batch are the
// public face; this module holds no logic beyond conversion.
#include <pybind11/pybind11.h>

#include "python/batch_native/bindings.h"
#include "python/utf8_text.h"

PYBIND11_MODULE(_native, m) {
  using namespace corvantide::batch_native;
  m.doc() = "compiled part of corvantide_batch";
  corvantide::python::register_utf8_exception_translator();
  register_plots(m);
  register_plot_fields(m);
  register_rawfile(m);
  register_psf(m);
  register_batch(m);
  register_checksum(m);
  register_netlist(m);
  register_case_texts(m);
}
