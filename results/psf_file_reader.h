#pragma once

// One entry point for a PSF result file in whichever encoding Spectre wrote
// it: binary PSF (psfbin, its default) or PSF ASCII (psfascii), told apart
// by the file's first bytes. psfxl, whose layout is not public, is refused
// in one line naming the format and how to ask Spectre for psfbin.

#include <string>

#include "core/result.h"
#include "results/psf_data.h"

namespace cvn {

// The line for a psfxl result that cannot be read, naming the file.
[[nodiscard]] std::string psfxl_refusal(const std::string& path);

// The PSF file at path. FILE_NOT_FOUND when it cannot be opened,
// INVALID_INPUT when it is not a regular file, UNSUPPORTED_FORMAT for psfxl
// (a name ending in .psfxl, or a file with a .psfxl file beside it, as
// Spectre leaves them) and for a file that is neither encoding, PARSE_ERROR
// for a damaged one (see psf_binary_reader.h and psf_ascii_file.h).
[[nodiscard]] Result<PsfFile> read_psf_file(const std::string& path) noexcept;

}  // namespace cvn
