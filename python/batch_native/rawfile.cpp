#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/batch_native/bindings.h"
#include "python/batch_native/plots.h"
#include "results/ngspice_rawfile.h"

namespace py = pybind11;

namespace corvantide::batch_native {

void register_rawfile(py::module_& m) {
  m.def(
      "read_rawfile",
      [](const std::filesystem::path& path) {
        cvn::Result<std::vector<cvn::Plot>> result;
        {
          py::gil_scoped_release release;
          result = cvn::read_ngspice_rawfile(path.string());
        }
        // pybind11 turns std::invalid_argument into ValueError.
        if (!result.ok()) throw std::invalid_argument(result.message);
        return to_python(std::move(result.data));
      },
      py::arg("path"),
      "Every plot of an ngspice rawfile (binary or ASCII), in file order. Vectors are numpy arrays: "
      "complex128 for complex data, float64 otherwise (the scale of a complex plot is real). "
      "Raises ValueError for a file that cannot be read or is malformed.");
}

}  // namespace corvantide::batch_native
