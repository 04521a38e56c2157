// The folder reader of PSF ASCII files on an arbitrary file: the input is the
// one file of a folder. Checks the invariants of the Result and of the plots.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_files.h"
#include "results/psf_ascii_plots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    const std::string path = cvn::fuzz::scratch_dir() + "/plots";
    std::filesystem::create_directories(path);
    return path;
  }();
  (void)cvn::fuzz::write_file("plots/case.ac", reinterpret_cast<const char*>(data), size);

  const auto r = cvn::read_psf_ascii_plots(dir);
  cvn::fuzz::check(r.ok() == r.message.empty());
  if (!r.ok()) {
    cvn::fuzz::check(r.status == cvn::ResultStatus::PARSE_ERROR);
    cvn::fuzz::check(r.data.empty());
    return 0;
  }
  cvn::fuzz::check(r.data.size() <= 1);
  for (const cvn::Plot& plot : r.data) {
    cvn::fuzz::check(plot.name == "case.ac");
    cvn::fuzz::check(!plot.truncated);
    const bool swept = !plot.scale.empty();
    if (swept) cvn::fuzz::check(!plot.vectors.empty() && plot.vectors.front().name == plot.scale);
    bool any_complex = false;
    for (const cvn::Vector& vector : plot.vectors) {
      if (vector.is_complex) cvn::fuzz::check(vector.values.size() % 2 == 0);
      any_complex = any_complex || vector.is_complex;
      if (swept) {
        cvn::fuzz::check(vector.point_count() == plot.vectors.front().point_count());
      } else {
        cvn::fuzz::check(vector.point_count() == 1);
      }
    }
    cvn::fuzz::check(plot.is_complex == any_complex);
  }
  return 0;
}
