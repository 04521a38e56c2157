// read_plot_fields: a case's compiled plots read field by field in one call,
// in the shape the store's writer uses them (a key of their layout, every
// array in order, the plots' rows, each one-value real vector's value and the
// bytes in all). Reading them from Python costs an attribute call per field
// and array; the store does it for every case it commits. The key is bytes,
// whose hash Python keeps: the store looks a case's layout up twice.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>
#include <string>

#include "python/batch_native/bindings.h"
#include "python/batch_native/plots.h"

namespace py = pybind11;

namespace corvantide::batch_native {
namespace {

enum class StoredKind { other, real, complex };

// How a vector is stored as it is: a one-dimensional C-contiguous float64 or
// complex128 array, as a compiled plot holds them; other for any other array
// (another type, byte order, a strided view, another shape), which the
// package then reads and converts.
StoredKind stored_kind(const py::handle& value) {
  constexpr int contiguous = py::array::c_style;
  StoredKind kind = StoredKind::other;
  if (py::isinstance<py::array_t<double, contiguous>>(value)) {
    kind = StoredKind::real;
  } else if (py::isinstance<py::array_t<std::complex<double>, contiguous>>(value)) {
    kind = StoredKind::complex;
  }
  if (kind != StoredKind::other && py::reinterpret_borrow<py::array>(value).ndim() != 1) kind = StoredKind::other;
  return kind;
}

// Appends a text to a layout key as its UTF-8 length, ':' and its bytes, so
// that no two layouts' keys are equal; false for a str that has no UTF-8 form.
bool append_text(std::string& key, PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  key += std::to_string(size);
  key += ':';
  key.append(data, static_cast<std::size_t>(size));
  return true;
}

void append_count(std::string& key, std::size_t count) {
  key += std::to_string(count);
  key += ';';
}

py::object read_plot_fields(const py::list& plots) {
  std::string key;
  py::list arrays;
  py::list rows;
  py::list firsts;
  std::size_t size = 0;
  append_count(key, py::len(plots));
  for (const py::handle plot_object : plots) {
    if (!py::isinstance<PyPlot>(plot_object)) return py::none();
    const auto& plot = plot_object.cast<const PyPlot&>();
    const py::str name(plot.name);
    rows.append(py::make_tuple(name, py::str(plot.title), py::str(plot.scale), static_cast<int>(plot.complex),
                               static_cast<int>(plot.truncated)));
    if (!append_text(key, name.ptr())) return py::none();
    append_count(key, py::len(plot.vectors));
    for (const auto& item : plot.vectors) {
      if (!append_text(key, item.first.ptr())) return py::none();
    }
    append_count(key, py::len(plot.types));
    for (const auto& item : plot.types) {
      if (!append_text(key, item.first.ptr()) || !append_text(key, item.second.ptr())) return py::none();
    }
    for (const auto& item : plot.vectors) {
      const StoredKind kind = stored_kind(item.second);
      if (kind == StoredKind::other) return py::none();
      const auto array = py::reinterpret_borrow<py::array>(item.second);
      const auto length = array.shape(0);
      arrays.append(array);
      const bool real = kind == StoredKind::real;
      key += real ? 'f' : 'c';
      append_count(key, static_cast<std::size_t>(length));
      size += static_cast<std::size_t>(array.nbytes());
      if (length == 1 && real) {
        firsts.append(py::float_(*static_cast<const double*>(array.data())));
      } else {
        firsts.append(py::none());
      }
    }
  }
  return py::make_tuple(py::bytes(key), arrays, rows, firsts, size);
}

}  // namespace

void register_plot_fields(py::module_& m) {
  m.def("read_plot_fields", &read_plot_fields, py::arg("plots"),
        "A case's plots read once: (layout key, arrays, rows, firsts, bytes), or None when a plot is no "
        "compiled Plot or holds an array that is no one-dimensional C-contiguous float64 or complex128.");
}

}  // namespace corvantide::batch_native
