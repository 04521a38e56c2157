#pragma once

// The swept tables of binary PSF, decoded into one block of values: the
// TAGGED layout (DC and AC sweeps, family files), rows of each column's value
// after its DECLARATION id and column id, and the WINDOWED layout
// (transients), blocks of per-column runs. Values are big-endian float64
// (complex: real, imaginary) and are written to the block in host order, a
// column contiguous, without a per-value virtual call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "results/value_block.h"

namespace cvn {

// One column of a table, as its declaration gives it.
struct PsfTableColumn {
  std::uint32_t id = 0;  // tags its values in a TAGGED table
  std::string name;      // for messages
  bool is_complex = false;
};

struct PsfTable {
  std::shared_ptr<ValueBlock> block;
  std::vector<std::span<const double>> values;  // per column: points doubles (2 * points complex), in block
  std::size_t points = 0;
  std::size_t end_offset = 0;  // of the first byte after the last whole row or block
  bool complete = false;       // the END id follows: the table was not cut short
};

// The table whose first row or block (or padding) is at offset, the sweep
// variable first in columns. A table cut by the end of the bytes gives its
// complete points with complete false. PARSE_ERROR with a message "at byte
// offset N: expected ..., found ..." for anything else that does not fit.
// Throws std::bad_alloc when there is no memory for the values.
[[nodiscard]] Result<PsfTable> decode_tagged_table(std::string_view bytes, std::size_t offset,
                                                   const std::vector<PsfTableColumn>& columns);
// Windowed tables hold float64 columns only (the caller checks).
[[nodiscard]] Result<PsfTable> decode_windowed_table(std::string_view bytes, std::size_t offset,
                                                     const std::vector<PsfTableColumn>& columns);

}  // namespace cvn
