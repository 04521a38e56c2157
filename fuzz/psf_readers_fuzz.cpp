// The four PSF ASCII readers on arbitrary files. The first line of the input
// names the sweep and the signal to look for ("sweep|signal"); the rest is
// the file. Checks the invariants of every Result.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "results/psf_ascii_readers.h"

namespace {

// Shared by the sweep, AC and transient results, whose data types differ but offer the same
// members. The shape must be consistent even after a failure, and a failed result must not name a
// signal.
template <typename R>
void check_result(const R& r) {
  cvn::fuzz::check(r.ok() == r.message.empty());
  cvn::fuzz::check(r.data.shape_consistent());
  if (!r.ok()) cvn::fuzz::check(r.data.signal.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Input without a newline is all file content, and both names are then empty.
  const std::size_t newline = input.find('\n');
  const std::string names = newline == std::string::npos ? std::string() : input.substr(0, newline);
  const std::string file = newline == std::string::npos ? input : input.substr(newline + 1);
  // Only the first bar splits: "v|a|b" gives sweep "v" and signal "a|b". Without a bar, the whole
  // line serves as both names.
  const std::size_t bar = names.find('|');
  const std::string sweep = bar == std::string::npos ? names : names.substr(0, bar);
  const std::string signal = bar == std::string::npos ? names : names.substr(bar + 1);

  (void)cvn::fuzz::write_file("dcOp.dc", file.data(), file.size());
  const std::string& dir = cvn::fuzz::scratch_dir();

  // This reader gets the folder but no file name, unlike the three below. Its result is checked
  // directly instead of through check_result.
  const auto value = cvn::parse::read_dc_value_with_ascii(dir, signal);
  cvn::fuzz::check(value.ok() == value.message.empty());
  if (value.ok()) cvn::fuzz::check(value.data.signal == signal);

  const auto sweep_result = cvn::parse::read_dc_sweep_with_ascii(dir, sweep, signal, "dcOp.dc");
  check_result(sweep_result);
  // Success must bring at least one point, which consistent shapes alone would not prove, as empty
  // columns can agree too.
  if (sweep_result.ok()) cvn::fuzz::check(!sweep_result.data.values.empty());

  const auto ac = cvn::parse::read_ac_response_with_ascii(dir, signal, "dcOp.dc");
  check_result(ac);
  if (ac.ok()) cvn::fuzz::check(!ac.data.frequency_hz.empty());

  const auto tran = cvn::parse::read_tran_waveform_with_ascii(dir, signal, "dcOp.dc");
  check_result(tran);
  if (tran.ok()) cvn::fuzz::check(!tran.data.time_s.empty());
  return 0;
}
