#include "sessions/ngspice_wrdata.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "results/line_reader.h"
#include "results/number_parser.h"

namespace cvn {
namespace {

// Parses a row of exactly N numbers, each a white-space separated field that
// a classic-locale stream reads as a double, with only white space around them.
template <std::size_t N>
bool parse_row(std::string_view line, double (&fields)[N]) noexcept {
  const char* p = line.data();
  const char* const last = p + line.size();
  for (std::size_t i = 0; i < N; ++i) {
    p = skip_stream_space(p, last);
    p = parse_number(p, last, fields[i]);
    if (p == nullptr || (p != last && !is_stream_space(*p))) return false;
  }
  return skip_stream_space(p, last) == last;
}

// Reads every row into the columns. Returns the failure as a status and
// message; on failure the columns' contents are undefined.
template <std::size_t N>
std::pair<ResultStatus, std::string> read_rows(const std::string& data_path, const char* kind,
                                               std::vector<double>* (&columns)[N]) {
  LineReader reader;
  if (!reader.open(data_path)) {
    return {ResultStatus::FILE_NOT_FOUND, "ngspice wrdata file was not found: " + data_path};
  }
  std::string_view line;
  std::size_t line_number = 0;
  std::size_t rows = 0;
  double fields[N];
  while (reader.next(line)) {
    ++line_number;
    if (line.empty()) continue;
    if (!parse_row(line, fields)) {
      return {ResultStatus::PARSE_ERROR, std::string("failed to parse ngspice wrdata ") + kind +
                                             " line " + std::to_string(line_number)};
    }
    if (rows == 0) {
      // Rows of one file are about as long as its first: size the vectors
      // once instead of letting them grow through copies. The floor on the
      // row length keeps a short first row from reserving far too much.
      const std::size_t row_bytes = std::max<std::size_t>(line.size() + 1, 8 * N);
      const std::size_t estimate = reader.file_size() / row_bytes + 16;
      for (std::size_t i = 0; i < N; ++i) columns[i]->reserve(estimate + estimate / 16);
    }
    for (std::size_t i = 0; i < N; ++i) columns[i]->push_back(fields[i]);
    ++rows;
  }
  if (reader.error() != 0) {
    // Rows read before the failure are not all the rows: never report them as complete.
    return {ResultStatus::PARSE_ERROR, std::string("failed to read ngspice wrdata ") + kind +
                                           " file: " + data_path + ": " +
                                           std::strerror(reader.error())};
  }
  if (rows == 0) {
    return {ResultStatus::PARSE_ERROR,
            std::string("ngspice wrdata ") + kind + " file has no samples: " + data_path};
  }
  return {ResultStatus::OK, {}};
}

}  // namespace

Result<AcResponse> read_ngspice_wrdata_ac_response(const std::string& data_path,
                                                   const std::string& signal_name) {
  if (data_path.empty()) {
    return make_error<AcResponse>(ResultStatus::INVALID_INPUT, "data_path must not be empty");
  }
  if (signal_name.empty()) {
    return make_error<AcResponse>(ResultStatus::INVALID_INPUT, "signal_name must not be empty");
  }
  AcResponse response;
  std::vector<double>* columns[3] = {&response.frequency_hz, &response.real, &response.imag};
  auto [status, message] = read_rows(data_path, "AC", columns);
  if (status != ResultStatus::OK) return make_error<AcResponse>(status, std::move(message));
  response.signal = signal_name;
  return make_ok(std::move(response));
}

Result<TranWaveform> read_ngspice_wrdata_tran_waveform(const std::string& data_path,
                                                       const std::string& signal_name) {
  if (data_path.empty()) {
    return make_error<TranWaveform>(ResultStatus::INVALID_INPUT, "data_path must not be empty");
  }
  if (signal_name.empty()) {
    return make_error<TranWaveform>(ResultStatus::INVALID_INPUT, "signal_name must not be empty");
  }
  TranWaveform waveform;
  std::vector<double>* columns[2] = {&waveform.time_s, &waveform.value};
  auto [status, message] = read_rows(data_path, "TRAN", columns);
  if (status != ResultStatus::OK) return make_error<TranWaveform>(status, std::move(message));
  waveform.signal = signal_name;
  return make_ok(std::move(waveform));
}

Result<DcSweep> read_ngspice_wrdata_dc_sweep(const std::string& data_path,
                                             const std::string& sweep_name,
                                             const std::string& signal_name) {
  if (data_path.empty()) {
    return make_error<DcSweep>(ResultStatus::INVALID_INPUT, "data_path must not be empty");
  }
  if (sweep_name.empty()) {
    return make_error<DcSweep>(ResultStatus::INVALID_INPUT, "sweep_name must not be empty");
  }
  if (signal_name.empty()) {
    return make_error<DcSweep>(ResultStatus::INVALID_INPUT, "signal_name must not be empty");
  }
  DcSweep sweep;
  std::vector<double>* columns[2] = {&sweep.sweep_values, &sweep.values};
  auto [status, message] = read_rows(data_path, "DC", columns);
  if (status != ResultStatus::OK) return make_error<DcSweep>(status, std::move(message));
  sweep.sweep_name = sweep_name;
  sweep.signal = signal_name;
  return make_ok(std::move(sweep));
}

}  // namespace cvn
