/*
 * Reads an ngspice rawfile into a list of Plot objects whose arrays are views into the plot's
 * block. read_rawfile asks the core for row layout, parses without the GIL, and then converts each
 * plot while holding it. Conversion takes the text and flags through plot_without_vectors, then
 * lays a strided array over the block for each vector. Any failed status, a missing file included,
 * is raised as ValueError.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <complex>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/batch_native/bindings.h"
#include "python/batch_native/plots.h"
#include "python/utf8_text.h"
#include "results/ngspice_rawfile.h"

namespace py = pybind11;

namespace corvantide::batch_native {
namespace {

// A one-dimensional float64 or complex128 array of points values, the first
// at first, stride_bytes apart, whose base object keeps them alive.
py::array strided_array(const double* first, std::size_t points, std::size_t stride_bytes, bool is_complex,
                        const py::object& base) {
  // numpy takes signed sizes, and the stride in bytes rather than in elements.
  const auto shape = static_cast<py::ssize_t>(points);
  const auto stride = static_cast<py::ssize_t>(stride_bytes);
  if (is_complex) {
    return py::array_t<std::complex<double>>({shape}, {stride}, reinterpret_cast<const std::complex<double>*>(first),
                                             base);
  }
  return py::array_t<double>({shape}, {stride}, first, base);
}

// The plot's vectors as numpy arrays over its block, without a copy. One
// capsule holds a reference to the block and is the base of every array, so
// the block lives as long as any of them.
PyPlot to_python(cvn::RawfileBlockPlot&& block_plot) {
  // A reference into block_plot: its strings are moved out by plot_without_vectors, but its
  // vectors stay in place for the loop below.
  cvn::Plot& plot = block_plot.plot;
  PyPlot result = plot_without_vectors(plot);
  // Only the reference to the block moves, not the block, so the spans in block_plot.values still
  // point at live memory. The shared_ptr sits on the heap because a capsule holds one plain
  // pointer.
  auto owner = std::make_unique<std::shared_ptr<const cvn::ValueBlock>>(std::move(block_plot.block));
  py::capsule base(owner.release(), [](void* pointer) {
    delete static_cast<std::shared_ptr<const cvn::ValueBlock>*>(pointer);
  });
  for (std::size_t v = 0; v < plot.vectors.size(); ++v) {
    const cvn::Vector& vector = plot.vectors[v];
    // values runs parallel to plot.vectors. Only the start address of the span is used; the length
    // comes from points, which is the same for all vectors of the plot.
    const std::span<const double> values = block_plot.values[v];
    const py::str key = corvantide::python::utf8_str(vector.name);
    result.types[key] = corvantide::python::utf8_str(vector.type);
    // A zero stride means the vector's values lie next to each other: 2 doubles (16 bytes) per
    // complex point, 1 double (8 bytes) per real one. Otherwise the plot's stride applies to each
    // vector: with 6 doubles per point, successive points are 48 bytes apart.
    const std::size_t stride_doubles =
        block_plot.point_stride_doubles != 0 ? block_plot.point_stride_doubles : (vector.is_complex ? 2 : 1);
    result.vectors[key] =
        strided_array(values.data(), block_plot.points, stride_doubles * sizeof(double), vector.is_complex, base);
  }
  return result;
}

}  // namespace

void register_rawfile(py::module_& m) {
  m.def(
      "read_rawfile",
      [](const std::filesystem::path& path) {
        cvn::Result<std::vector<cvn::RawfileBlockPlot>> result;
        {
          // Nothing in this scope touches a Python object; path is already a C++ value. The GIL
          // returns at the closing brace, before the list is built.
          py::gil_scoped_release release;
          cvn::RawfileReadOptions options;
          options.layout = cvn::RawfileLayout::ROWS;
          result = cvn::read_ngspice_rawfile_blocks(path.string(), options);
        }
        // pybind11 turns std::invalid_argument into ValueError.
        if (!result.ok()) throw std::invalid_argument(result.message);
        py::list plots;
        // Each plot is moved from as it is converted, and appending keeps the order of
        // result.data.
        for (cvn::RawfileBlockPlot& plot : result.data) plots.append(py::cast(to_python(std::move(plot))));
        return plots;
      },
      py::arg("path"),
      "Every plot of an ngspice rawfile (binary or ASCII), in file order. Vectors are numpy arrays: "
      "complex128 for complex data, float64 otherwise (the scale of a complex plot is real, the real "
      "parts of its values); the arrays of a plot share one block of memory. A binary plot's block holds "
      "its rows as the file does, so its arrays are strided views into that row layout (not C-contiguous), "
      "as numpy.fromfile and a reshape to (points, variables) would give; numpy.ascontiguousarray makes a "
      "compact copy. Raises ValueError for a file that cannot be read or is malformed.");
}

}  // namespace corvantide::batch_native
