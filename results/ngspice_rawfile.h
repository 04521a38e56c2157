#pragma once

// Reader of ngspice rawfiles (`ngspice -b -r out.raw`, or `write` in a
// control block), binary and ASCII ("Values:") alike: every vector of every
// plot, plots in file order.
//
// A plot is a header ("Title:", "Date:", "Plotname:", "Flags:",
// "No. Variables:", "No. Points:", optionally "Dimensions:", "Command:" and
// "Option:" lines), the "Variables:" list (one line per variable: index, name,
// type, then optional key=value fields such as grid=3, separated by tabs or
// blanks), and the data: after "Binary:" one float64 per variable and point
// (two, real then imaginary, in a complex plot), in the byte order of the
// machine that reads it, as ngspice writes it; after "Values:" the same
// numbers as text, each point starting with its index. The next plot's header
// follows the last value directly.
//
// The first variable is the plot's scale. In a complex plot the scale is
// returned real (its real parts): ngspice leaves the imaginary part of the
// frequency uninitialised.
//
// Damaged files: a killed run leaves "No. Points: 0" (the count is written
// only when the analysis ends) and may cut its last row. Such a plot is read
// up to its last complete row and marked truncated, as is a plot with fewer
// points than announced and one whose file ends inside its variable list or
// before its data. A cut plot is the file's last. A point is complete only
// when every value of it is there; in the ASCII form, when its last line ends
// in a line feed. Everything else that does not fit is a PARSE_ERROR naming
// what was expected, the file, and the line (or, past binary data, the byte
// offset) where it was not found.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/case_data.h"
#include "core/result.h"
#include "results/value_block.h"

namespace cvn {

// How a block read lays out the values of a binary plot.
enum class RawfileLayout : std::int32_t {
  COLUMNS = 0,  // each vector contiguous, one after the other
  ROWS = 1,     // the rows as the file holds them: point after point, each every vector's value(s)
};

struct RawfileReadOptions {
  // The file is read through a buffer of this size, grown for longer lines
  // or rows. Tests use small ones to cross its boundaries.
  std::size_t buffer_bytes = std::size_t{1} << 18;
  // Block reads only: fault in the pages of each plot's block in one call
  // before the values are written.
  bool populate_blocks = false;
  // Block reads only. ROWS reads the data of a binary plot straight from the
  // file into its block, with no pass over the values; ASCII plots are laid
  // out in columns either way.
  RawfileLayout layout = RawfileLayout::COLUMNS;
};

// A plot whose values lie in one block of memory. In columns, each vector is
// contiguous, in the layout of Vector::values (complex: real, imaginary). In
// rows, a vector's point p is at values[v][p * point_stride_doubles] (two
// doubles, real and imaginary, for a complex vector; the real part only for
// the scale of a complex plot).
struct RawfileBlockPlot {
  Plot plot;                                // everything but the values: each vector's values is empty
  std::shared_ptr<const ValueBlock> block;  // owns the values of every vector of the plot
  // One per vector of plot, in its order, into block: from its first value
  // to its last.
  std::vector<std::span<const double>> values;
  std::size_t points = 0;  // of every vector
  // Doubles from one point of a vector to its next: those of a row in the
  // rows layout, 1 (2 for a complex vector) in columns, shown as 0.
  std::size_t point_stride_doubles = 0;
};

// The plots of the rawfile at path. FILE_NOT_FOUND when it cannot be opened,
// INVALID_INPUT when it is not a regular file or cannot be read, PARSE_ERROR
// for a malformed file.
[[nodiscard]] Result<std::vector<Plot>> read_ngspice_rawfile(const std::string& path) noexcept;
[[nodiscard]] Result<std::vector<Plot>> read_ngspice_rawfile(const std::string& path,
                                                             const RawfileReadOptions& options) noexcept;

// The same from bytes in memory; messages name source_name where they would
// name the file.
[[nodiscard]] Result<std::vector<Plot>> read_ngspice_rawfile_bytes(std::string_view bytes,
                                                                   const std::string& source_name) noexcept;

// The plots of the rawfile at path, each in one block (see ValueBlock): the
// same plots, statuses and messages as read_ngspice_rawfile.
[[nodiscard]] Result<std::vector<RawfileBlockPlot>> read_ngspice_rawfile_blocks(
    const std::string& path, const RawfileReadOptions& options = {}) noexcept;

}  // namespace cvn
