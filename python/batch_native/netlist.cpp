// NetlistFiles: a netlist and the files it names as the core reads them
// once (netlist/netlist_reading.h), for the resume digest on the Python side.
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/enums.h"
#include "netlist/netlist_reading.h"
#include "python/batch_native/bindings.h"
#include "python/utf8_text.h"

namespace py = pybind11;

namespace corvantide::batch_native {
namespace {

// PyNetlistFiles is declared in bindings.h: NativeBatch takes one, to run on this reading.

cvn::SimulatorKind simulator_kind(const std::string& simulator) {
  if (simulator == "ngspice") return cvn::SimulatorKind::NGSPICE;
  if (simulator == "spectre") return cvn::SimulatorKind::SPECTRE;
  throw std::invalid_argument("simulator must be \"ngspice\" or \"spectre\": " + simulator);
}

PyNetlistFiles read_netlist_files(const std::string& netlist_path, const std::string& simulator,
                                  std::size_t largest_file_bytes) {
  const cvn::SimulatorKind kind = simulator_kind(simulator);
  cvn::Result<cvn::NetlistReading> reading;
  {
    py::gil_scoped_release release;
    reading = cvn::read_netlist(netlist_path, kind, largest_file_bytes);
  }
  PyNetlistFiles files;
  if (!reading.ok()) {
    files.error = corvantide::python::valid_utf8(reading.message);
    return files;
  }
  for (const cvn::NetlistSource& file : reading.data.files) files.paths.push_back(file.real_path);
  files.digest = cvn::netlist_digest(reading.data);
  files.empty = reading.data.netlist().read_errno == 0 && cvn::netlist_is_empty(reading.data);
  files.reading = std::make_shared<const cvn::NetlistReading>(std::move(reading.data));
  return files;
}

}  // namespace

void register_netlist(py::module_& m) {
  py::class_<PyNetlistFiles>(m, "NetlistFiles")
      .def_property_readonly("paths", [](const PyNetlistFiles& files) {
        py::list paths;  // bytes, as the file system has them: os.fsdecode makes them paths
        for (const std::string& path : files.paths) paths.append(py::bytes(path));
        return paths;
      })
      .def_readonly("digest", &PyNetlistFiles::digest)
      .def_readonly("empty", &PyNetlistFiles::empty)
      .def_readonly("error", &PyNetlistFiles::error)
      .def("__repr__", [](const PyNetlistFiles& files) {
        return "<NetlistFiles " + std::to_string(files.paths.size()) + " files>";
      });
  m.def("read_netlist_files", &read_netlist_files, py::arg("netlist_path"), py::arg("simulator"),
        py::arg("largest_file_bytes"));
}

}  // namespace corvantide::batch_native
