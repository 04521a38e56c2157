/*
 * Routes each kind of analysis result to its PSF ASCII reader, or answers UNSUPPORTED_FORMAT. The
 * four analysis readers share one scheme: a switch settles the formats the caller names, and a
 * format outside those cases falls through to detect_psf_ascii, which inspects the file. Nothing
 * is parsed here; values and parse errors come from the parse:: functions. No state is kept
 * between calls, so they can come in any order.
 */
#include "results/result_readers.h"

#include <filesystem>

#include "results/psf_ascii_readers.h"
#include "results/result_directory.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;

// The format is not known: a regular text file is taken for PSF ASCII.
// fs::status in its throwing form: a missing file is a file_type, not an
// error; other failures reach the caller.
bool detect_psf_ascii(const std::string& result_dir, const std::string& filename) {
  // With the path library's / operator, an absolute filename replaces result_dir instead of being
  // appended: /a and /b/x give /b/x.
  const fs::path path = fs::path(result_dir) / fs::path(filename);
  // The file type is tested first, so a directory or a missing file gives false without being
  // opened, and the caller then reports UNSUPPORTED_FORMAT rather than a missing file.
  return fs::is_regular_file(fs::status(path)) && parse::is_psf_ascii_file(path.string());
}

std::string psfxl_message(const std::string& signal_name) {
  return "PSFXL transient reading is not supported: " + signal_name;
}

}  // namespace

Result<ScalarValue> read_dc_value(const std::string& result_dir, const std::string& signal_name,
                                  ResultFormat format) {
  using R = ScalarValue;
  // An empty result_dir would make the detection below look for dcOp.dc in the current working
  // directory.
  if (result_dir.empty()) return make_error<R>(ResultStatus::INVALID_INPUT, "result_dir must not be empty");
  if (signal_name.empty()) return make_error<R>(ResultStatus::INVALID_INPUT, "signal_name must not be empty");
  // A format named by the caller is taken at its word: PSF_ASCII goes to its reader without
  // detection, so a missing file is that reader's to report.
  switch (format) {
    case ResultFormat::PSF_ASCII: return parse::read_dc_value_with_ascii(result_dir, signal_name);
    case ResultFormat::PSFXL: return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT, psfxl_message(signal_name));
    case ResultFormat::BIN_PSF:
      return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT,
                           "dcOp.dc BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
    default: break;
  }
  if (detect_psf_ascii(result_dir, "dcOp.dc")) return parse::read_dc_value_with_ascii(result_dir, signal_name);
  return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT, "dcOp.dc reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
}

Result<DcSweep> read_dc_sweep(const std::string& result_dir, const std::string& sweep_name,
                              const std::string& signal_name, const std::string& filename, ResultFormat format) {
  using R = DcSweep;
  switch (format) {
    case ResultFormat::PSF_ASCII:
      return parse::read_dc_sweep_with_ascii(result_dir, sweep_name, signal_name, filename);
    case ResultFormat::PSFXL: return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT, psfxl_message(signal_name));
    case ResultFormat::BIN_PSF:
      return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT,
                           "DC sweep BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
    // Reached when the format is none of the three above; the file's own content then decides.
    default: break;
  }
  if (detect_psf_ascii(result_dir, filename)) {
    return parse::read_dc_sweep_with_ascii(result_dir, sweep_name, signal_name, filename);
  }
  // Left for files that failed detection: missing, not regular, unreadable, empty, or with a NUL
  // among the first 64 bytes.
  return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT,
                       "DC sweep file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
}

Result<AcResponse> read_ac_response(const std::string& result_dir, const std::string& signal_name,
                                    const std::string& filename, ResultFormat format) {
  using R = AcResponse;
  switch (format) {
    case ResultFormat::PSF_ASCII: return parse::read_ac_response_with_ascii(result_dir, signal_name, filename);
    case ResultFormat::PSFXL: return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT, psfxl_message(signal_name));
    case ResultFormat::BIN_PSF:
      return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT,
                           "AC/STB BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
    default: break;
  }
  // The head of the file is read here only to classify it; the ASCII reader gets the directory and
  // name, not the bytes.
  if (detect_psf_ascii(result_dir, filename)) {
    return parse::read_ac_response_with_ascii(result_dir, signal_name, filename);
  }
  return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT, "AC file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
}

Result<TranWaveform> read_tran_waveform(const std::string& result_dir, const std::string& signal_name,
                                        const std::string& filename, ResultFormat format) {
  using R = TranWaveform;
  switch (format) {
    case ResultFormat::PSF_ASCII:
      return parse::read_tran_waveform_with_ascii(result_dir, signal_name, filename);
    case ResultFormat::PSFXL: return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT, psfxl_message(signal_name));
    case ResultFormat::BIN_PSF:
      return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT,
                           "transient BINPSF reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
    default: break;
  }
  // Detection tells text from binary, not one analysis from another: a text file of any kind
  // passes, and its content is judged by the ASCII reader.
  if (detect_psf_ascii(result_dir, filename)) {
    return parse::read_tran_waveform_with_ascii(result_dir, signal_name, filename);
  }
  return make_error<R>(ResultStatus::UNSUPPORTED_FORMAT,
                       "tran file reading requires CORVANTIDE_ENABLE_LIBPSF_READER");
}

Result<std::vector<double>> read_sensitivity_legacy(const std::string& /*result_dir*/) {
  return make_error<std::vector<double>>(ResultStatus::UNSUPPORTED_FORMAT,
                                         "legacy sensitivity reading is scheduled for M2.3");
}

}  // namespace cvn
