#pragma once

// Text from the outside world (a simulator's log and messages, a netlist's
// title, vector names from a file) on its way into a Python str. pybind11
// decodes std::string strictly as UTF-8, so one Latin-1 byte in an ngspice log
// would turn a finished case into a UnicodeDecodeError. Both modules pass such
// text through valid_utf8 first: valid UTF-8 is kept as it is, and every byte
// that is not part of a valid sequence becomes the four characters \xNN, as
// Python's "backslashreplace" decoding writes it. The core keeps the original
// bytes (a case's log file holds them unchanged).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/utf8_sequence.h"

namespace corvantide::python {

using cvn::utf8_sequence_length;

// text itself when it is valid UTF-8, else a copy with each stray byte as \xNN.
[[nodiscard]] inline std::string valid_utf8(std::string text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) break;
    at += length;
  }
  if (at == text.size()) return text;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fixed = text.substr(0, at);
  fixed.reserve(text.size() + 16);
  while (at < text.size()) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      const auto stray = static_cast<unsigned char>(text[at]);
      fixed += "\\x";
      fixed += kHex[stray >> 4];
      fixed += kHex[stray & 0x0F];
      ++at;
    } else {
      fixed.append(text, at, length);
      at += length;
    }
  }
  return fixed;
}

[[nodiscard]] inline pybind11::str utf8_str(std::string text) { return pybind11::str(valid_utf8(std::move(text))); }

// An exception whose message is not valid UTF-8 would become a
// UnicodeDecodeError in pybind11's own translation; this one raises the same
// Python exception type with the message made valid, and leaves every other
// exception to pybind11.
inline void register_utf8_exception_translator() {
  pybind11::register_local_exception_translator([](std::exception_ptr thrown) {
    const auto raise = [](PyObject* type, const std::exception& error) {
      const std::string text = error.what();
      if (valid_utf8(text).size() == text.size()) throw;  // valid: pybind11's translation applies
      PyErr_SetString(type, valid_utf8(text).c_str());
    };
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const pybind11::builtin_exception&) {
      throw;  // pybind11's own exceptions carry their Python type
    } catch (const std::invalid_argument& error) {
      raise(PyExc_ValueError, error);
    } catch (const std::domain_error& error) {
      raise(PyExc_ValueError, error);
    } catch (const std::length_error& error) {
      raise(PyExc_ValueError, error);
    } catch (const std::out_of_range& error) {
      raise(PyExc_IndexError, error);
    } catch (const std::range_error& error) {
      raise(PyExc_ValueError, error);
    } catch (const std::overflow_error& error) {
      raise(PyExc_OverflowError, error);
    } catch (const std::runtime_error& error) {
      raise(PyExc_RuntimeError, error);
    }
  });
}

}  // namespace corvantide::python
