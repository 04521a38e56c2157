// The binary PSF reader and the whole-file PSF ASCII reader on arbitrary
// bytes. Checks the invariants of every Result: an error has a message and no
// data, a success has every column holding exactly its points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "results/psf_ascii_file.h"
#include "results/psf_binary_reader.h"

namespace {

void check_result(const cvn::Result<cvn::PsfFile>& r) {
  cvn::fuzz::check(r.ok() == r.message.empty());
  if (!r.ok()) {
    cvn::fuzz::check(r.data.columns.empty() && r.data.entries.empty() && r.data.header.empty());
    cvn::fuzz::check(r.message.find('\n') == std::string::npos);
    return;
  }
  cvn::fuzz::check(r.data.columns.empty() || !r.data.sweep.empty());
  for (const cvn::PsfColumn& column : r.data.columns) {
    cvn::fuzz::check(column.values.size() == r.data.points * (column.is_complex ? 2 : 1));
    // Touch every value: a span outside its block shows as a sanitizer report.
    double sum = 0.0;
    for (const double value : column.values) sum += value;
    (void)sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_result(cvn::read_psf_binary_bytes(bytes, "fuzz.psf"));
  check_result(cvn::read_psf_ascii_bytes(bytes, "fuzz.psf"));
  return 0;
}
