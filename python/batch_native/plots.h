#pragma once

// Plots cross into Python as one object each, with every vector a numpy array
// that owns the core's buffer (no copy, no loop per value).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/case_data.h"

namespace corvantide::batch_native {

// A plot as Python sees it. vectors maps each vector's name to a float64 or
// complex128 array in the plot's order; types maps it to its physical kind.
struct PyPlot {
  std::string name;
  std::string title;
  std::string scale;
  bool complex = false;
  bool truncated = false;
  pybind11::dict vectors;
  pybind11::dict types;
};

// A PyPlot with the plot's name, title, scale and flags moved in, no vectors yet.
[[nodiscard]] PyPlot plot_without_vectors(cvn::Plot& plot);

// A one-dimensional float64 array over doubles values, or complex128 over
// doubles / 2 (real, imaginary) pairs, whose base object keeps them alive.
// Needs the interpreter lock.
[[nodiscard]] pybind11::array array_over(const double* data, std::size_t doubles, bool is_complex,
                                         const pybind11::object& base);

// A numpy array over the vector's values, which move into the array's owner.
// Needs the interpreter lock.
[[nodiscard]] pybind11::array to_array(cvn::Vector&& vector);

// Needs the interpreter lock; the plot's buffers move into the arrays.
[[nodiscard]] PyPlot to_python(cvn::Plot&& plot);
[[nodiscard]] pybind11::list to_python(std::vector<cvn::Plot>&& plots);

}  // namespace corvantide::batch_native
