#pragma once

// Every PSF file of a Spectre case's result folder as plots, in whichever
// encoding the run wrote each (binary PSF, Spectre's default, or PSF ASCII;
// a folder may mix them). Plots follow read_psf_ascii_plots (see
// psf_ascii_plots.h): one per file, in file name order, the swept variable
// first, numeric values of an unswept file as one-point vectors; a binary
// file gives the same plot as its ASCII twin. A psfxl result in the folder
// is refused with UNSUPPORTED_FORMAT, in one line naming the file and how to
// ask Spectre for psfbin.

#include <string>
#include <vector>

#include "core/case_data.h"
#include "core/result.h"
#include "results/psf_data.h"

namespace cvn {

// The plot of one PSF file read by read_psf_file: name is the file's name.
[[nodiscard]] Plot plot_of_psf(const PsfFile& file, const std::string& name);

// DIRECTORY_NOT_FOUND, INVALID_INPUT and PARSE_ERROR as read_psf_ascii_plots
// gives them, PARSE_ERROR naming the file and offset for a damaged binary
// file, UNSUPPORTED_FORMAT for psfxl.
[[nodiscard]] Result<std::vector<Plot>> read_psf_result_plots(const std::string& directory) noexcept;

}  // namespace cvn
