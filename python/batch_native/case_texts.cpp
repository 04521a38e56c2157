// case_keys, case_seed_texts and case_json: the resume keys, the seed texts
// and the stored JSON texts of a list of cases (core/case_texts.h), for the
// values the core writes as Python does; None for the others, which the
// package then writes itself.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/case_texts.h"
#include "python/batch_native/bindings.h"

namespace py = pybind11;

namespace corvantide::batch_native {
namespace {

std::optional<std::string> exact_text(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {  // a lone surrogate
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A case's values, names sorted; nullopt for a case that is no dict, has a
// name that is no str, or a value other than a float, a str (and, for a key,
// an int that a double holds), or one that its seed text would write
// otherwise than Python.
std::optional<std::vector<cvn::CaseTextValue>> values_of(PyObject* case_object, bool for_seed) {
  if (!PyDict_CheckExact(case_object)) return std::nullopt;
  std::vector<cvn::CaseTextValue> values;
  values.reserve(static_cast<std::size_t>(PyDict_Size(case_object)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(case_object, &position, &key, &item)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    std::optional<std::string> name = exact_text(key);
    if (!name) return std::nullopt;
    cvn::CaseTextValue value;
    value.name = std::move(*name);
    if (PyFloat_CheckExact(item)) {
      value.number = PyFloat_AS_DOUBLE(item);
      if (for_seed && std::isnan(value.number)) return std::nullopt;  // NaN equals only itself
    } else if (PyUnicode_CheckExact(item)) {
      std::optional<std::string> text = exact_text(item);
      if (!text || (for_seed && !cvn::is_plain_text(*text))) return std::nullopt;
      value.is_text = true;
      value.text = std::move(*text);
    } else if (!for_seed && PyLong_CheckExact(item)) {
      value.number = PyLong_AsDouble(item);
      if (value.number == -1.0 && PyErr_Occurred()) {  // too large for a double
        PyErr_Clear();
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    values.push_back(std::move(value));
  }
  // UTF-8's byte order is the code points' order, which Python sorts by.
  std::sort(values.begin(), values.end(),
            [](const cvn::CaseTextValue& a, const cvn::CaseTextValue& b) { return a.name < b.name; });
  return values;
}

// A case's values in insertion order, for its JSON text; nullopt for a case
// that is no dict, has a name that is no str, or a value other than a float,
// an int that a long long holds and a str.
std::optional<std::vector<cvn::CaseJsonValue>> json_values_of(PyObject* case_object) {
  if (!PyDict_CheckExact(case_object)) return std::nullopt;
  std::vector<cvn::CaseJsonValue> values;
  values.reserve(static_cast<std::size_t>(PyDict_Size(case_object)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(case_object, &position, &key, &item)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    std::optional<std::string> name = exact_text(key);
    if (!name) return std::nullopt;
    cvn::CaseJsonValue value;
    value.name = std::move(*name);
    if (PyFloat_CheckExact(item)) {
      value.number = PyFloat_AS_DOUBLE(item);
    } else if (PyLong_CheckExact(item)) {
      int overflow = 0;
      value.integer = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) return std::nullopt;
      value.kind = cvn::CaseJsonValue::Kind::INTEGER;
    } else if (PyUnicode_CheckExact(item)) {
      std::optional<std::string> text = exact_text(item);
      if (!text) return std::nullopt;
      value.kind = cvn::CaseJsonValue::Kind::TEXT;
      value.text = std::move(*text);
    } else {
      return std::nullopt;
    }
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

void register_case_texts(py::module_& m) {
  m.def(
      "case_keys",
      [](const std::string& head, const py::list& cases) -> py::object {
        py::list keys(static_cast<py::ssize_t>(cases.size()));
        for (std::size_t index = 0; index < cases.size(); ++index) {
          const std::optional<std::vector<cvn::CaseTextValue>> values = values_of(cases[index].ptr(), false);
          if (!values) return py::none();
          keys[index] = py::str(cvn::case_key_hex(head, *values));
        }
        return std::move(keys);
      },
      py::arg("head"), py::arg("cases"),
      "The SHA-256 (hex) of each case's key text: head, then a line \"name=value\" per value in name order,\n"
      "a number as Python's repr of its float, a str in single quotes; None when a case is no dict of\n"
      "str names to floats, ints and strs.");
  m.def(
      "case_seed_texts",
      [](const std::string& head, const py::list& cases) -> py::object {
        std::vector<std::vector<cvn::CaseTextValue>> all;
        all.reserve(cases.size());
        for (const py::handle one : cases) {
          std::optional<std::vector<cvn::CaseTextValue>> values = values_of(one.ptr(), true);
          if (!values) return py::none();
          all.push_back(std::move(*values));
        }
        py::list texts;
        for (const std::string& text : cvn::case_seed_texts(head, all)) texts.append(py::bytes(text));
        return std::move(texts);
      },
      py::arg("head"), py::arg("cases"),
      "Each case's seed text, head + \"name=repr,...\" in name order + \"|\" + how many equal cases came\n"
      "before it, as bytes; None when a case is no dict of str names to floats (not NaN) and plain texts.");
  m.def(
      "case_json",
      [](const py::list& cases) -> py::list {
        py::list texts(static_cast<py::ssize_t>(cases.size()));
        for (std::size_t index = 0; index < cases.size(); ++index) {
          const std::optional<std::vector<cvn::CaseJsonValue>> values = json_values_of(cases[index].ptr());
          const std::optional<std::string> text = values ? cvn::case_json_text(*values) : std::nullopt;
          texts[index] = text ? py::object(py::str(*text)) : py::object(py::none());
        }
        return texts;
      },
      py::arg("cases"),
      "Each case's values as json.dumps writes them with its default settings; None for a case that it\n"
      "would write otherwise, or that is no dict of str names to floats, ints and strs.");
}

}  // namespace corvantide::batch_native
