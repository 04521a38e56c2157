/*
 * Chooses the decoder for one PSF file by its content rather than its name. The path is checked
 * for psfxl before anything is opened; then the file is mapped, and its bytes go to the binary
 * test first and the ASCII test second. The decoder that matches works on the same mapping and
 * also gets the path.
 */
#include "results/psf_file_reader.h"

#include <sys/stat.h>

#include <new>
#include <string_view>
#include <utility>

#include "results/mapped_file.h"
#include "results/psf_ascii_file.h"
#include "results/psf_binary_reader.h"

namespace cvn {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool exists(const std::string& path) noexcept {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string psfxl_refusal(const std::string& path) {
  return path + " is psfxl, whose layout is not public and which Corvantide does not read; run Spectre with "
                "-format psfbin (or rawfmt=psfbin) for binary PSF, or -format psfascii for text";
}

Result<PsfFile> read_psf_file(const std::string& path) noexcept {
  try {
    // The test needs no readable file at path itself: for tran.tran, a tran.tran.psfxl beside it
    // is enough to refuse, even if tran.tran would decode as binary or ASCII.
    if (ends_with(path, ".psfxl") || exists(path + ".psfxl")) {
      return make_error<PsfFile>(ResultStatus::UNSUPPORTED_FORMAT, psfxl_refusal(path));
    }
    Result<MappedFile> mapped = MappedFile::open(path);
    if (!mapped.ok()) return make_error<PsfFile>(mapped.status, std::move(mapped.message));
    const std::string_view bytes = mapped.data.bytes();
    if (looks_like_psf_binary(bytes)) return read_psf_binary_bytes(bytes, path);
    if (looks_like_psf_ascii(bytes)) return read_psf_ascii_bytes(bytes, path);
    return make_error<PsfFile>(ResultStatus::UNSUPPORTED_FORMAT,
                               path + " is neither binary PSF nor PSF ASCII (it starts with neither a layout word "
                                      "nor HEADER)");
  } catch (const std::bad_alloc&) {
    return make_error<PsfFile>(ResultStatus::INVALID_INPUT, "out of memory reading " + path);
  }
}

}  // namespace cvn
