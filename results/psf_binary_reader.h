#pragma once

// Reader of binary PSF, the format Spectre writes by default (psfbin): the
// header, the type catalogue, the sweep, the traces (groups flattened) and
// the values, in each of the value layouts Spectre uses:
//   NONE      a header only (an info file of an empty category)
//   ENTRIES   named values, each with its own type: operating points, info
//             files (structs of numbers, integers and strings)
//   TAGGED    a table written row by row, each value after its column's id:
//             DC and AC sweeps, the .sweep and .montecarlo family files
//   WINDOWED  a table in blocks of per-column runs: transients
//
// The layout. Integers and doubles are big-endian; a string is a uint32
// length and its bytes, padded with zeros to four bytes. The file opens with
// its layout word and the header's container, then the TYPE, SWEEP, TRACE
// and VALUE sections (each its id, a container and declarations), the END
// id, a table of contents and the 8 bytes "Clarissa" with the table's
// offset. The reader walks the sections front to back by their chunk ids and
// needs neither the offsets nor the table of contents.
//
// Damaged files. A file that ends inside its values (a killed run) reads up
// to its last complete point (every column has its value) or entry and is
// marked truncated, as is a file without the END id and the "Clarissa"
// trailer, and one with fewer points than its header's "PSF sweep points".
// Anything else that does not fit, including a file that ends before its
// values, is a PARSE_ERROR naming the byte offset and what was expected
// there. The reader never reads outside the file's bytes.
//
// psfxl, whose layout is not public, is refused (UNSUPPORTED_FORMAT) with a
// message that names it and how to have Spectre write psfbin instead.

#include <string>
#include <string_view>

#include "core/result.h"
#include "results/psf_data.h"

namespace cvn {

// True when bytes start like binary PSF: one of the four layout words.
[[nodiscard]] bool looks_like_psf_binary(std::string_view bytes) noexcept;

// The binary PSF file at path. FILE_NOT_FOUND when it cannot be opened,
// INVALID_INPUT when it is not a regular file, PARSE_ERROR for a damaged one.
[[nodiscard]] Result<PsfFile> read_psf_binary(const std::string& path) noexcept;

// The same from bytes in memory, which the result does not refer to;
// messages name source_name where they would name the file.
[[nodiscard]] Result<PsfFile> read_psf_binary_bytes(std::string_view bytes, const std::string& source_name) noexcept;

}  // namespace cvn
