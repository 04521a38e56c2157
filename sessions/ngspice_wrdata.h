#pragma once

// Readers of the plain-text files that ngspice's wrdata writes with
// filetype=ascii: one row per analysis point, numeric columns separated by
// white space, no header. The names passed in only label the result; the
// file holds none. Every failure is returned in the Result, never thrown.
// The functions keep no state and may run concurrently on different files.

#include <string>

#include "core/result.h"

namespace cvn {

// Rows of three columns: frequency in Hz, real part, imaginary part.
[[nodiscard]] Result<AcResponse> read_ngspice_wrdata_ac_response(const std::string& data_path,
                                                                 const std::string& signal_name);

// Rows of two columns: time in s, value.
[[nodiscard]] Result<TranWaveform> read_ngspice_wrdata_tran_waveform(const std::string& data_path,
                                                                     const std::string& signal_name);

// Rows of two columns: swept value, value.
[[nodiscard]] Result<DcSweep> read_ngspice_wrdata_dc_sweep(const std::string& data_path,
                                                           const std::string& sweep_name,
                                                           const std::string& signal_name);

}  // namespace cvn
