#pragma once

// Where the PSF output of a Spectre case lies, and whether a result file is
// PSF in its ASCII form.

#include <string>

#include "core/result.h"

namespace cvn {

// The result directory inside work_dir: its ".raw" subdirectory (the first by
// path order when there are several; links to directories count), or
// work_dir itself when it has none. Never throws for a missing or unreadable
// directory.
[[nodiscard]] Result<ResultDirectory> find_result_directory(const std::string& work_dir);

}  // namespace cvn

namespace cvn::parse {

// True when the file opens and its first 64 bytes (fewer for a shorter file,
// none for an empty one: false) hold no NUL byte. Never throws.
[[nodiscard]] bool is_psf_ascii_file(const std::string& path) noexcept;

}  // namespace cvn::parse
