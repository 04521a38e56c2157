/*
 * Reads single signals out of PSF ASCII result files. Each reader opens a PsfValueScanner on the
 * joined path, loops over its entries once and sorts them by name into the sweep or the signal.
 * The sweep readers collect two lists independently and only afterwards check that both have
 * entries and that their lengths agree, since points are paired by index alone. A name that does
 * not turn up gives SIGNAL_NOT_FOUND, and lists of different length give PARSE_ERROR.
 */
#include "results/psf_ascii_readers.h"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "results/psf_value_scanner.h"

namespace cvn::parse {
namespace {

std::string join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

}  // namespace

// Stops at the first match, so entries after it are not looked at.
Result<ScalarValue> read_dc_value_with_ascii(const std::string& result_dir,
                                             const std::string& signal_name) {
  if (result_dir.empty()) {
    return make_error<ScalarValue>(ResultStatus::INVALID_INPUT, "result_dir must not be empty");
  }
  if (signal_name.empty()) {
    return make_error<ScalarValue>(ResultStatus::INVALID_INPUT, "signal_name must not be empty");
  }
  const std::string path = join(result_dir, "dcOp.dc");
  PsfValueScanner scanner({});
  if (!scanner.open(path)) {
    return make_error<ScalarValue>(ResultStatus::FILE_NOT_FOUND, "dcOp.dc file was not found: " + path);
  }
  PsfValueView entry;
  while (scanner.next(entry)) {
    // A complex entry of the wanted name does not end the search; a real one further down can
    // still match.
    if (!entry.is_complex && entry.name == signal_name) {
      return make_ok(ScalarValue{signal_name, entry.real});
    }
  }
  return make_error<ScalarValue>(ResultStatus::SIGNAL_NOT_FOUND,
                                 "signal was not found in dcOp.dc: " + signal_name);
}

// Takes the sweep's name from the caller, as a DC sweep can run over any parameter, whereas the AC
// and transient readers look for fixed names.
Result<DcSweep> read_dc_sweep_with_ascii(const std::string& result_dir, const std::string& sweep_name,
                                         const std::string& signal_name, const std::string& filename) {
  const std::string path = join(result_dir, filename);
  PsfValueScanner scanner({sweep_name, signal_name});
  if (!scanner.open(path)) {
    return make_error<DcSweep>(ResultStatus::FILE_NOT_FOUND, "DC sweep PSF file was not found: " + path);
  }
  DcSweep sweep;
  PsfValueView entry;
  while (scanner.next(entry)) {
    if (entry.is_complex) continue;
    // The sweep is tested first, so when both names are equal each entry counts as a swept value,
    // values stays empty and the result is SIGNAL_NOT_FOUND.
    if (entry.name == sweep_name) {
      sweep.sweep_values.push_back(entry.real);
    } else if (entry.name == signal_name) {
      sweep.values.push_back(entry.real);
    }
  }
  // Comes before the length check, so that a misspelt name is reported as not found rather than as
  // a mismatch of, say, 11 against 0.
  if (sweep.sweep_values.empty() || sweep.values.empty()) {
    return make_error<DcSweep>(ResultStatus::SIGNAL_NOT_FOUND, "sweep or signal was not found in " + filename +
                                                                   ": sweep=" + sweep_name +
                                                                   ", signal=" + signal_name);
  }
  // With 11 swept values and 10 signal values there is no telling which point is missing, so
  // nothing is returned instead of a shortened sweep.
  if (sweep.sweep_values.size() != sweep.values.size()) {
    return make_error<DcSweep>(ResultStatus::PARSE_ERROR,
                               "DC sweep shape mismatch in " + filename +
                                   ": sweep=" + std::to_string(sweep.sweep_values.size()) +
                                   ", signal=" + std::to_string(sweep.values.size()));
  }
  sweep.sweep_name = sweep_name;
  sweep.signal = signal_name;
  return make_ok(std::move(sweep));
}

// Keeps real and imaginary parts in two separate lists, both running parallel to the frequencies.
Result<AcResponse> read_ac_response_with_ascii(const std::string& result_dir,
                                               const std::string& signal_name,
                                               const std::string& filename) {
  const std::string path = join(result_dir, filename);
  // "freq" names the sweep, never a signal, also inside a group.
  PsfValueScanner scanner(signal_name == "freq" ? std::vector<std::string_view>{}
                                                : std::vector<std::string_view>{signal_name});
  if (!scanner.open(path)) {
    return make_error<AcResponse>(ResultStatus::FILE_NOT_FOUND, "AC/STB PSF file was not found: " + path);
  }
  AcResponse response;
  PsfValueView entry;
  while (scanner.next(entry)) {
    // Tested ahead of the signal, so asking for "freq" itself fills only the frequencies and ends
    // as SIGNAL_NOT_FOUND. Only the real part is kept, whether or not the entry is complex.
    if (entry.name == "freq") {
      response.frequency_hz.push_back(entry.real);
    } else if (entry.is_complex && entry.name == signal_name) {
      response.real.push_back(entry.real);
      response.imag.push_back(entry.imag);
    }
  }
  if (response.frequency_hz.empty() || response.real.empty()) {
    return make_error<AcResponse>(ResultStatus::SIGNAL_NOT_FOUND,
                                  "sweep or signal was not found in " + filename + ": signal=" + signal_name);
  }
  // real and imag grow together in the loop, so in practice it is the number of frequencies that
  // can differ.
  if (response.real.size() != response.frequency_hz.size() || response.real.size() != response.imag.size()) {
    return make_error<AcResponse>(ResultStatus::PARSE_ERROR, "AC/STB sweep shape mismatch in " + filename);
  }
  response.signal = signal_name;
  return make_ok(std::move(response));
}

// Works like the AC reader, with "time" as the fixed sweep name and one real value per point.
Result<TranWaveform> read_tran_waveform_with_ascii(const std::string& result_dir,
                                                   const std::string& signal_name,
                                                   const std::string& filename) {
  const std::string path = join(result_dir, filename);
  // "time" names the sweep, never a signal, also inside a group.
  PsfValueScanner scanner(signal_name == "time" ? std::vector<std::string_view>{}
                                                : std::vector<std::string_view>{signal_name});
  if (!scanner.open(path)) {
    return make_error<TranWaveform>(ResultStatus::FILE_NOT_FOUND, "transient PSF file was not found: " + path);
  }
  TranWaveform waveform;
  PsfValueView entry;
  while (scanner.next(entry)) {
    // Drops complex entries before the names are compared, so they count neither as times nor as
    // values.
    if (entry.is_complex) continue;
    if (entry.name == "time") {
      waveform.time_s.push_back(entry.real);
    } else if (entry.name == signal_name) {
      waveform.value.push_back(entry.real);
    }
  }
  if (waveform.time_s.empty() || waveform.value.empty()) {
    return make_error<TranWaveform>(ResultStatus::SIGNAL_NOT_FOUND,
                                    "sweep or signal was not found in " + filename + ": signal=" + signal_name);
  }
  // value[i] belongs to time_s[i], which holds only while both lists have the same length.
  if (waveform.time_s.size() != waveform.value.size()) {
    return make_error<TranWaveform>(ResultStatus::PARSE_ERROR, "transient waveform shape mismatch in " + filename);
  }
  // The name is filled in last, once both lists have passed the checks.
  waveform.signal = signal_name;
  return make_ok(std::move(waveform));
}

}  // namespace cvn::parse
