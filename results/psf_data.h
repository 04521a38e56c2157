#pragma once

// A PSF result file as read, whatever its encoding (binary or ASCII): the
// header, the swept columns and the named values. Both readers fill the same
// structure, so a file gives the same data in either encoding.
//
// A swept file (DC sweep, AC, transient, the .sweep and .montecarlo family
// files) has its sweep variable as the first column and one column per trace
// after it, the members of a trace group flattened into ordinary columns, in
// declaration order. An unswept file (an operating point, an info file, the
// logFile) has named entries instead, in file order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "results/value_block.h"

namespace cvn {

// A header field or a PROP(...) annotation.
struct PsfProperty {
  enum class Kind : std::int32_t {
    STRING = 0,
    INT = 1,
    FLOAT = 2,
  };
  std::string name;
  Kind kind = Kind::STRING;
  std::string text;          // STRING
  std::int64_t integer = 0;  // INT
  double number = 0.0;       // FLOAT
};

// The value of a named entry. Scalars use one of real/imag, integer, text; a
// struct holds its fields in declaration order (field_names[i] names
// items[i]); an array holds its elements in items.
struct PsfValue {
  enum class Kind : std::int32_t {
    FLOAT = 0,
    COMPLEX = 1,
    INT = 2,
    STRING = 3,
    STRUCT = 4,
    ARRAY = 5,
  };
  Kind kind = Kind::FLOAT;
  double real = 0.0;  // FLOAT, and the real part of COMPLEX
  double imag = 0.0;  // COMPLEX
  std::int64_t integer = 0;
  std::string text;
  std::vector<std::string> field_names;
  std::vector<PsfValue> items;
};

// One named value of an unswept file, with the type name the file gives it
// ("V", "capacitor~instparams", "analysisInst") and its own annotations.
struct PsfEntry {
  std::string name;
  std::string type_name;
  PsfValue value;
  std::vector<PsfProperty> properties;
};

// One swept column: the sweep variable or a trace.
struct PsfColumn {
  std::string name;
  std::string type_name;  // "sweep" for the sweep variable as Spectre writes it; "V", "I" for traces
  bool is_complex = false;
  // points doubles (2 * points, real and imaginary interleaved, when
  // complex), inside the file's block.
  std::span<const double> values;
};

struct PsfFile {
  std::vector<PsfProperty> header;  // in file order
  std::string sweep;                // the sweep variable's name; empty for an unswept file
  std::vector<PsfColumn> columns;   // the sweep variable first; empty for an unswept file
  std::shared_ptr<const ValueBlock> block;  // owns the values of every column
  std::size_t points = 0;                   // of every column
  std::vector<PsfEntry> entries;            // unswept files only
  // The file stops before its end (a killed or still running simulator):
  // columns hold the complete points read, entries the complete entries.
  bool truncated = false;

  // The header field of that name, or nullptr.
  [[nodiscard]] const PsfProperty* header_field(const std::string& name) const noexcept {
    for (const PsfProperty& property : header) {
      if (property.name == name) return &property;
    }
    return nullptr;
  }
};

}  // namespace cvn
