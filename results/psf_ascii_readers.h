#pragma once

// Readers of PSF ASCII result files. Each opens its file, makes one pass over
// it and takes from the VALUE section the entries it is asked for by their
// quoted names; it does not interpret the other sections (trace groups
// aside, see psf_value_scanner.h). Every failure is returned in the Result.
//
// The file is result_dir joined with the file name as paths: one separator
// between them, and an absolute file name stands for itself. A message about
// a missing file quotes the joined path, the others the file name as given.

#include <string>

#include "core/result.h"

namespace cvn::parse {

// The first real entry named signal_name in "dcOp.dc" of result_dir.
[[nodiscard]] Result<ScalarValue> read_dc_value_with_ascii(const std::string& result_dir,
                                                           const std::string& signal_name);

// The real entries named sweep_name (the swept values) and signal_name (the
// values), in file order.
[[nodiscard]] Result<DcSweep> read_dc_sweep_with_ascii(const std::string& result_dir,
                                                       const std::string& sweep_name,
                                                       const std::string& signal_name,
                                                       const std::string& filename);

// The entries named "freq" (the frequencies in Hz) and the complex entries
// named signal_name, in file order. Reads AC and stability sweeps.
[[nodiscard]] Result<AcResponse> read_ac_response_with_ascii(const std::string& result_dir,
                                                             const std::string& signal_name,
                                                             const std::string& filename);

// The real entries named "time" (in s) and signal_name, in file order.
[[nodiscard]] Result<TranWaveform> read_tran_waveform_with_ascii(const std::string& result_dir,
                                                                 const std::string& signal_name,
                                                                 const std::string& filename);

}  // namespace cvn::parse
