/*
 * Turns core plots into PyPlot objects and registers that class with Python as read-only. A list
 * of plots is converted one by one: text and flags first, then each vector's buffer is handed to a
 * capsule that becomes the base of its numpy array. plot_without_vectors and array_over also serve
 * callers whose values lie in a shared block. Plots are consumed on the way, so a caller must not
 * use their contents afterwards.
 */
#include "python/batch_native/plots.h"

#include <pybind11/numpy.h>

#include <complex>
#include <memory>
#include <utility>

#include "python/utf8_text.h"

namespace py = pybind11;

namespace corvantide::batch_native {

PyPlot plot_without_vectors(cvn::Plot& plot) {
  PyPlot result;
  result.name = corvantide::python::valid_utf8(std::move(plot.name));
  result.title = corvantide::python::valid_utf8(std::move(plot.title));
  result.scale = corvantide::python::valid_utf8(std::move(plot.scale));
  result.complex = plot.is_complex;
  result.truncated = plot.truncated;
  return result;
}

py::array array_over(const double* data, std::size_t doubles, bool is_complex, const py::object& base) {
  if (is_complex) {
    // Counts doubles in pairs: 6 doubles give 3 complex elements, 16 bytes apart. Passing base
    // makes pybind11 build a view; without it the data would be copied.
    return py::array_t<std::complex<double>>({static_cast<py::ssize_t>(doubles / 2)},
                                             {static_cast<py::ssize_t>(sizeof(double) * 2)},
                                             reinterpret_cast<const std::complex<double>*>(data), base);
  }
  return py::array_t<double>({static_cast<py::ssize_t>(doubles)}, {static_cast<py::ssize_t>(sizeof(double))},
                             data, base);
}

py::array to_array(cvn::Vector&& vector) {
  auto buffer = std::make_unique<std::vector<double>>(std::move(vector.values));
  // Address and size are read before release() below, which leaves buffer null.
  const double* data = buffer->data();
  const std::size_t doubles = buffer->size();
  // The capsule owns the buffer from here on; numpy frees it with the array.
  py::capsule owner(buffer.release(),
                    [](void* pointer) { delete static_cast<std::vector<double>*>(pointer); });
  return array_over(data, doubles, vector.is_complex, owner);
}

PyPlot to_python(cvn::Plot&& plot) {
  PyPlot result = plot_without_vectors(plot);
  for (cvn::Vector& vector : plot.vectors) {
    // The name and type are read before the vector is moved from. A repeated name replaces the
    // earlier array and type.
    const py::str key = corvantide::python::utf8_str(vector.name);
    result.types[key] = corvantide::python::utf8_str(vector.type);
    result.vectors[key] = to_array(std::move(vector));
  }
  return result;
}

py::list to_python(std::vector<cvn::Plot>&& plots) {
  py::list result;
  for (cvn::Plot& plot : plots) result.append(py::cast(to_python(std::move(plot))));
  return result;
}

void register_plots(py::module_& m) {
  py::class_<PyPlot>(m, "Plot", "One plot: the vectors of one analysis, each a numpy array.")
      .def_readonly("name", &PyPlot::name)
      .def_readonly("title", &PyPlot::title)
      .def_readonly("scale", &PyPlot::scale)
      .def_readonly("complex", &PyPlot::complex)
      .def_readonly("truncated", &PyPlot::truncated)
      .def_readonly("vectors", &PyPlot::vectors)
      .def_readonly("types", &PyPlot::types)
      .def("__repr__", [](const PyPlot& plot) {
        return "<Plot " + plot.name + ": " + std::to_string(py::len(plot.vectors)) + " vectors>";
      });
}

}  // namespace corvantide::batch_native
