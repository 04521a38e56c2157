#pragma once

// Every PSF ASCII file of a result folder as plots: what a Spectre case left
// behind, for callers that want all of it rather than one named signal.
//
// One plot per file, in file name order:
//   name    the file name ("ac.ac", "dcOp.dc", "stb.stb")
//   title   the header's "analysis name", else its "analysis type"; else empty
//   scale   the name of the swept variable ("freq", "time", a parameter) of a
//           file with a SWEEP section; empty for a file without one
// A swept file gives the swept variable as the first vector, then one vector
// per trace in TRACE order, the members of a trace group under their own
// names. A file without a sweep (an operating point, the margins of a
// stability analysis) gives each numeric value as a vector of one point, in
// file order. Vector.type is the type word the file gives the row ("V",
// "I", "dB", "Deg"; "sweep" for the swept variable); complex values stay
// complex (interleaved real, imaginary). Values that are not numbers (STRING
// or STRUCT types) are left out. NaN and Inf, as the simulator writes an
// undefined margin, read as such.
//
// Files whose first line is not HEADER, and files with a NUL byte at their
// start (binary PSF, caches), are not PSF ASCII and are passed over, as are
// subfolders; the folder is not searched below its top level.

#include <string>
#include <vector>

#include "core/case_data.h"
#include "core/result.h"

namespace cvn {

// DIRECTORY_NOT_FOUND for a missing folder (or one that is not a folder),
// INVALID_INPUT for an empty path, PARSE_ERROR naming the file and line for
// the first damaged file (a value row that does not read, a row for an
// undeclared trace, a trace of another length than the sweep, a file that
// ends before END); an empty list for a folder without PSF ASCII files.
[[nodiscard]] Result<std::vector<Plot>> read_psf_ascii_plots(const std::string& directory) noexcept;

}  // namespace cvn
