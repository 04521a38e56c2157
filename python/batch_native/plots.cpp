#include "python/batch_native/plots.h"

#include <pybind11/numpy.h>

#include <complex>
#include <memory>
#include <utility>

namespace py = pybind11;

namespace corvantide::batch_native {

py::array to_array(cvn::Vector&& vector) {
  auto buffer = std::make_unique<std::vector<double>>(std::move(vector.values));
  const auto count = static_cast<py::ssize_t>(vector.is_complex ? buffer->size() / 2 : buffer->size());
  double* data = buffer->data();
  // The capsule owns the buffer from here on; numpy frees it with the array.
  py::capsule owner(buffer.release(),
                    [](void* pointer) { delete static_cast<std::vector<double>*>(pointer); });
  if (vector.is_complex) {
    return py::array_t<std::complex<double>>({count}, {static_cast<py::ssize_t>(sizeof(double) * 2)},
                                             reinterpret_cast<std::complex<double>*>(data), owner);
  }
  return py::array_t<double>({count}, {static_cast<py::ssize_t>(sizeof(double))}, data, owner);
}

PyPlot to_python(cvn::Plot&& plot) {
  PyPlot result;
  result.name = std::move(plot.name);
  result.title = std::move(plot.title);
  result.scale = std::move(plot.scale);
  result.complex = plot.is_complex;
  result.truncated = plot.truncated;
  for (cvn::Vector& vector : plot.vectors) {
    py::str key(vector.name);
    result.types[key] = py::str(vector.type);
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
  py::class_<PyPlot>(m, "Plot")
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
