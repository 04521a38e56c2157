#pragma once

// The entry points for reading Spectre results, one per kind of data. Each
// dispatches on the result format: PSF ASCII is read; binary PSF and PSFXL
// are refused with UNSUPPORTED_FORMAT (this build has no binary PSF reader);
// any other format is detected from the file itself, and a text file is read
// as PSF ASCII. Data and file problems come back in the Result; a file-system
// failure of the detection other than a missing file (a permission failure
// on the path) propagates as std::filesystem::filesystem_error.

#include <string>
#include <vector>

#include "core/enums.h"
#include "core/result.h"

namespace cvn {

// The operating-point value of signal_name in "dcOp.dc" of result_dir.
[[nodiscard]] Result<ScalarValue> read_dc_value(const std::string& result_dir,
                                                const std::string& signal_name, ResultFormat format);

// A DC sweep from filename (usually "dc.dc") in result_dir.
[[nodiscard]] Result<DcSweep> read_dc_sweep(const std::string& result_dir, const std::string& sweep_name,
                                            const std::string& signal_name, const std::string& filename,
                                            ResultFormat format);

// An AC or stability response from filename (usually "ac.ac") in result_dir.
[[nodiscard]] Result<AcResponse> read_ac_response(const std::string& result_dir,
                                                  const std::string& signal_name,
                                                  const std::string& filename, ResultFormat format);

// A transient waveform from filename (usually "tran.tran") in result_dir.
[[nodiscard]] Result<TranWaveform> read_tran_waveform(const std::string& result_dir,
                                                      const std::string& signal_name,
                                                      const std::string& filename, ResultFormat format);

// Legacy sensitivity tables are not read yet: always UNSUPPORTED_FORMAT with
// an empty payload.
[[nodiscard]] Result<std::vector<double>> read_sensitivity_legacy(const std::string& result_dir);

}  // namespace cvn
