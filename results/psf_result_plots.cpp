/*
 * Turns the PSF files of one folder into a single list of plots. The ASCII files are read first as
 * a group, then a second scan of the folder picks out the binary files by their first bytes,
 * decodes them through read_psf_file and converts each with plot_of_psf. A final sort merges the
 * two groups by name. A file that fails to decode ends the call with its error, and the plots
 * gathered so far are dropped.
 */
#include "results/psf_result_plots.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "results/psf_ascii_plots.h"
#include "results/psf_binary_reader.h"
#include "results/psf_file_reader.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;

// The first bytes of the file, enough to tell binary PSF; empty when it
// cannot be read.
std::string first_bytes(const std::string& path) {
  // O_NONBLOCK: a FIFO must not block the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char buffer[8] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  (void)::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Plot plot_of_psf(const PsfFile& file, const std::string& name) {
  Plot plot;
  plot.name = name;
  const PsfProperty* analysis_name = file.header_field("analysis name");
  const PsfProperty* analysis_type = file.header_field("analysis type");
  // An empty analysis name counts as missing, and the type is used instead; with neither field the
  // title stays as Plot sets it.
  if (analysis_name != nullptr && !analysis_name->text.empty()) {
    plot.title = analysis_name->text;
  } else if (analysis_type != nullptr) {
    plot.title = analysis_type->text;
  }
  plot.scale = file.sweep;
  plot.truncated = file.truncated;
  for (const PsfColumn& column : file.columns) {
    // The values are copied because the spans point into the block that file holds, which
    // read_psf_result_plots lets go after each file.
    plot.vectors.push_back(
        {column.name, column.type_name, column.is_complex, std::vector<double>(column.values.begin(), column.values.end())});
  }
  for (const PsfEntry& entry : file.entries) {
    // Only FLOAT and COMPLEX entries become vectors; a complex 1+2i is stored as {1, 2}, the same
    // interleaving as a swept column. INT, STRING, STRUCT and ARRAY entries are left out.
    if (entry.value.kind == PsfValue::Kind::FLOAT) {
      plot.vectors.push_back({entry.name, entry.type_name, false, {entry.value.real}});
    } else if (entry.value.kind == PsfValue::Kind::COMPLEX) {
      plot.vectors.push_back({entry.name, entry.type_name, true, {entry.value.real, entry.value.imag}});
    }
  }
  plot.is_complex = std::any_of(plot.vectors.begin(), plot.vectors.end(), [](const Vector& v) { return v.is_complex; });
  return plot;
}

Result<std::vector<Plot>> read_psf_result_plots(const std::string& directory) noexcept {
  try {
    Result<std::vector<Plot>> ascii = read_psf_ascii_plots(directory);
    if (!ascii.ok()) return ascii;
    std::vector<Plot> plots = std::move(ascii.data);
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_regular_file(entry_ec) && !entry_ec) names.push_back(it->path().filename().string());
    }
    if (ec) {
      return make_error<std::vector<Plot>>(ResultStatus::PARSE_ERROR,
                                           "failed to scan result directory " + directory + ": " + ec.message());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = (fs::path(directory) / name).string();
      if (name.ends_with(".psfxl")) return make_error<std::vector<Plot>>(ResultStatus::UNSUPPORTED_FORMAT, psfxl_refusal(path));
      // ASCII files were already taken by read_psf_ascii_plots, so reading them here would list
      // them twice.
      if (!looks_like_psf_binary(first_bytes(path))) continue;
      Result<PsfFile> file = read_psf_file(path);
      if (!file.ok()) return make_error<std::vector<Plot>>(file.status, std::move(file.message));
      plots.push_back(plot_of_psf(file.data, name));
    }
    // Stable, so that where two plots share a name the ASCII one, pushed first, stays first.
    std::stable_sort(plots.begin(), plots.end(), [](const Plot& a, const Plot& b) { return a.name < b.name; });
    return make_ok(std::move(plots));
  } catch (const std::bad_alloc&) {
    return make_error<std::vector<Plot>>(ResultStatus::PARSE_ERROR, "out of memory reading " + directory);
  }
}

}  // namespace cvn
