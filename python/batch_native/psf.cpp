/*
 * Reads one PSF file into a PsfData object. read_psf parses without the GIL, turns a failed status
 * into a Python exception, and otherwise passes the file to the to_python overloads. Columns
 * become numpy arrays that share the file's block, while entries become plain Python objects, with
 * structs and arrays converted recursively. The overloads create Python objects, so they need the
 * GIL held.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <complex>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/batch_native/bindings.h"
#include "python/batch_native/plots.h"
#include "python/utf8_text.h"
#include "results/psf_file_reader.h"

namespace py = pybind11;

namespace corvantide::batch_native {
namespace {

using corvantide::python::utf8_str;

// A PSF file as Python sees it (see read_psf in the stub).
struct PyPsf {
  py::dict header;
  // A str, or None when the file's sweep name is empty.
  py::object sweep;
  py::dict vectors;
  // Filled from both columns and entries, so its keys cover vectors and values together.
  py::dict types;
  py::dict values;
  // Has a key only for entries with at least one property; a lookup for another entry raises
  // KeyError.
  py::dict properties;
  bool truncated = false;
};

py::object to_python(const cvn::PsfProperty& property) {
  switch (property.kind) {
    case cvn::PsfProperty::Kind::STRING: return utf8_str(property.text);
    case cvn::PsfProperty::Kind::INT: return py::int_(property.integer);
    case cvn::PsfProperty::Kind::FLOAT: return py::float_(property.number);
  }
  // Reached only if kind holds none of the enumerators above; the switch has no default.
  return py::none();
}

py::dict to_python(const std::vector<cvn::PsfProperty>& properties) {
  py::dict result;
  for (const cvn::PsfProperty& property : properties) result[utf8_str(property.name)] = to_python(property);
  return result;
}

py::object to_python(const cvn::PsfValue& value) {
  switch (value.kind) {
    case cvn::PsfValue::Kind::FLOAT: return py::float_(value.real);
    case cvn::PsfValue::Kind::COMPLEX: return py::cast(std::complex<double>(value.real, value.imag));
    case cvn::PsfValue::Kind::INT: return py::int_(value.integer);
    case cvn::PsfValue::Kind::STRING: return utf8_str(value.text);
    case cvn::PsfValue::Kind::STRUCT: {
      py::dict fields;
      // field_names runs parallel to items, so it must be at least as long. A struct within a
      // struct becomes a dict within a dict.
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        fields[utf8_str(value.field_names[i])] = to_python(value.items[i]);
      }
      return fields;
    }
    case cvn::PsfValue::Kind::ARRAY: {
      py::list items;
      for (const cvn::PsfValue& item : value.items) items.append(to_python(item));
      return items;
    }
  }
  return py::none();
}

// The columns become arrays over the file's block without a copy: one capsule
// holds a reference to the block and is the base of every array.
PyPsf to_python(cvn::PsfFile&& file) {
  PyPsf result;
  result.header = to_python(file.header);
  // Both branches are wrapped as py::object because the conditional operator needs one common
  // type.
  result.sweep = file.sweep.empty() ? py::object(py::none()) : py::object(utf8_str(file.sweep));
  result.truncated = file.truncated;
  if (file.block != nullptr) {
    // A capsule carries a single void pointer, so the shared_ptr itself goes on the heap. Deleting
    // it drops one reference; the block is freed when the last one goes.
    auto owner = std::make_unique<std::shared_ptr<const cvn::ValueBlock>>(std::move(file.block));
    py::capsule base(owner.release(), [](void* pointer) {
      delete static_cast<std::shared_ptr<const cvn::ValueBlock>*>(pointer);
    });
    // Moving the shared_ptr left the block at the same address, so the columns' data pointers
    // still hold. Without a block, vectors stays empty.
    for (const cvn::PsfColumn& column : file.columns) {
      const py::str key = utf8_str(column.name);
      result.vectors[key] = array_over(column.values.data(), column.values.size(), column.is_complex, base);
      result.types[key] = utf8_str(column.type_name);
    }
  }
  for (const cvn::PsfEntry& entry : file.entries) {
    const py::str key = utf8_str(entry.name);
    result.values[key] = to_python(entry.value);
    // Runs after the columns, so an entry with a column's name overwrites that column's type.
    result.types[key] = utf8_str(entry.type_name);
    if (!entry.properties.empty()) result.properties[key] = to_python(entry.properties);
  }
  return result;
}

}  // namespace

void register_psf(py::module_& m) {
  py::class_<PyPsf>(m, "PsfData", "One PSF result file, binary or ASCII: header, sweep, vectors and values.")
      .def_readonly("header", &PyPsf::header)
      .def_readonly("sweep", &PyPsf::sweep)
      .def_readonly("vectors", &PyPsf::vectors)
      .def_readonly("types", &PyPsf::types)
      .def_readonly("values", &PyPsf::values)
      .def_readonly("properties", &PyPsf::properties)
      .def_readonly("truncated", &PyPsf::truncated)
      .def("__repr__", [](const PyPsf& psf) {
        return "<PsfData " + std::to_string(py::len(psf.vectors)) + " vectors, " +
               std::to_string(py::len(psf.values)) + " values" + (psf.truncated ? ", truncated>" : ">");
      });
  m.def(
      "read_psf",
      [](const std::filesystem::path& path) {
        // Declared outside the inner scope so it outlives the GIL release. The GIL is back before
        // any exception is set or Python object built.
        cvn::Result<cvn::PsfFile> result;
        {
          py::gil_scoped_release release;
          result = cvn::read_psf_file(path.string());
        }
        // Tested before the general failure check, which would otherwise report a missing file as
        // ValueError. error_already_set picks up the Python error set just above it.
        if (result.status == cvn::ResultStatus::FILE_NOT_FOUND) {
          PyErr_SetString(PyExc_FileNotFoundError, result.message.c_str());
          throw py::error_already_set();
        }
        // pybind11 turns std::invalid_argument into ValueError.
        if (!result.ok()) throw std::invalid_argument(result.message);
        return to_python(std::move(result.data));
      },
      py::arg("path"),
      "One PSF result file, binary (psfbin) or ASCII (psfascii), as a PsfData. Raises FileNotFoundError "
      "for a file that cannot be opened, ValueError for psfxl, for a file in neither encoding and for a "
      "damaged one.");
}

}  // namespace corvantide::batch_native
