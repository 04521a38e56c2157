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

// A case's values in insertion order, each named and then filled by
// read(item, value); nullopt for a case that is no dict, has a name that is
// no str, or a value that read refuses.
template <typename Value, typename Read>
std::optional<std::vector<Value>> named_values(PyObject* case_object, Read read) {
  if (!PyDict_CheckExact(case_object)) return std::nullopt;
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(PyDict_Size(case_object)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(case_object, &position, &key, &item)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    std::optional<std::string> name = exact_text(key);
    if (!name) return std::nullopt;
    Value value;
    value.name = std::move(*name);
    if (!read(item, value)) return std::nullopt;
    values.push_back(std::move(value));
  }
  return values;
}

// A case's values, names sorted, for its key or seed text: a float, a str
// (and, for a key, an int that a double holds); nullopt for any other value,
// or one that its seed text would write otherwise than Python.
std::optional<std::vector<cvn::CaseTextValue>> values_of(PyObject* case_object, bool for_seed) {
  std::optional<std::vector<cvn::CaseTextValue>> values = named_values<cvn::CaseTextValue>(
      case_object, [for_seed](PyObject* item, cvn::CaseTextValue& value) {
        if (PyFloat_CheckExact(item)) {
          value.number = PyFloat_AS_DOUBLE(item);
          return !(for_seed && std::isnan(value.number));  // NaN equals only itself
        }
        if (PyUnicode_CheckExact(item)) {
          std::optional<std::string> text = exact_text(item);
          if (!text || (for_seed && !cvn::is_plain_text(*text))) return false;
          value.is_text = true;
          value.text = std::move(*text);
          return true;
        }
        if (!for_seed && PyLong_CheckExact(item)) {
          value.number = PyLong_AsDouble(item);
          if (value.number == -1.0 && PyErr_Occurred()) {  // too large for a double
            PyErr_Clear();
            return false;
          }
          return true;
        }
        return false;
      });
  // UTF-8's byte order is the code points' order, which Python sorts by.
  if (values) {
    std::sort(values->begin(), values->end(),
              [](const cvn::CaseTextValue& a, const cvn::CaseTextValue& b) { return a.name < b.name; });
  }
  return values;
}

// A case's values in insertion order, for its JSON text: a float, an int
// that a long long holds, a str; nullopt for any other value.
std::optional<std::vector<cvn::CaseJsonValue>> json_values_of(PyObject* case_object) {
  return named_values<cvn::CaseJsonValue>(case_object, [](PyObject* item, cvn::CaseJsonValue& value) {
    if (PyFloat_CheckExact(item)) {
      value.number = PyFloat_AS_DOUBLE(item);
      return true;
    }
    if (PyLong_CheckExact(item)) {
      int overflow = 0;
      value.integer = PyLong_AsLongLongAndOverflow(item, &overflow);
      value.kind = cvn::CaseJsonValue::Kind::INTEGER;
      return overflow == 0;
    }
    if (PyUnicode_CheckExact(item)) {
      std::optional<std::string> text = exact_text(item);
      if (!text) return false;
      value.kind = cvn::CaseJsonValue::Kind::TEXT;
      value.text = std::move(*text);
      return true;
    }
    return false;
  });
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
