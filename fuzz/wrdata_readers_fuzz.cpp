// The three wrdata readers on arbitrary files, against a plain reading with
// string streams: same outcome, same line number, same values.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "sessions/ngspice_wrdata.h"

namespace {

// Returns 0 and fills columns when every non-empty line has `fields` numbers
// separated by white space; else the number of the first bad line.
std::size_t stream_read(const std::string& text, std::size_t fields, std::vector<std::vector<double>>& columns) {
  // The fuzz entry passes the same vector for each reading, so earlier columns are dropped first.
  // On a bad line the columns keep the rows read before it.
  columns.assign(fields, {});
  std::size_t line_number = 0;
  std::size_t start = 0;
  // A final line without a newline still counts, since stop becomes the text's size and start then
  // passes it. "1 2\n" is one line, not two.
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    const std::string line = text.substr(start, stop - start);
    start = stop + 1;
    ++line_number;
    // Only a line of no characters is skipped, and it still counts. A line of blanks goes on and
    // fails at its first number.
    if (line.empty()) continue;
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    std::vector<double> row;
    for (std::size_t i = 0; i < fields; ++i) {
      double v = 0.0;
      in >> v;
      // Reading a number that ends the line sets eof without fail, so eof alone is no error here.
      if (in.fail()) return line_number;
      // A field must end in white space or at the end of the line.
      if (!in.eof() && !std::isspace(in.peek())) return line_number;
      row.push_back(v);
    }
    in >> std::ws;
    // Trailing white space is accepted, a further field is not: "1 2 3" is bad for two fields.
    // Only eof is tested, because std::ws may set the fail bit on a stream already at its end.
    if (!in.eof()) return line_number;
    // A row is added only once it is complete, so the columns stay equally long.
    for (std::size_t i = 0; i < fields; ++i) columns[i].push_back(row[i]);
  }
  return 0;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  // Comparing bytes tells 0.0 from -0.0 and lets equal NaNs match, which == would not. The empty
  // test keeps a null data pointer away from memcmp.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

template <typename R>
void check_failure_shape(const R& r) {
  // A message must be present exactly when the reading failed.
  cvn::fuzz::check(r.ok() == r.message.empty());
  cvn::fuzz::check(r.data.shape_consistent());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = cvn::fuzz::write_file("wrdata.out", text.data(), text.size());
  std::vector<std::vector<double>> columns;

  const auto ac = cvn::read_ngspice_wrdata_ac_response(path, "v");
  check_failure_shape(ac);
  const std::size_t ac_bad = stream_read(text, 3, columns);
  if (ac_bad != 0) {
    cvn::fuzz::check(ac.message == "failed to parse ngspice wrdata AC line " + std::to_string(ac_bad));
  } else if (columns[0].empty()) {
    // A file with no rows, such as one of newlines only, has no bad line to name but must still be
    // a parse error.
    cvn::fuzz::check(ac.status == cvn::ResultStatus::PARSE_ERROR && ac.data.frequency_hz.empty());
  } else {
    cvn::fuzz::check(ac.ok() && same(ac.data.frequency_hz, columns[0]) && same(ac.data.real, columns[1]) &&
                     same(ac.data.imag, columns[2]));
  }

  const auto tran = cvn::read_ngspice_wrdata_tran_waveform(path, "v");
  check_failure_shape(tran);
  const std::size_t tran_bad = stream_read(text, 2, columns);
  if (tran_bad != 0) {
    cvn::fuzz::check(tran.message == "failed to parse ngspice wrdata TRAN line " + std::to_string(tran_bad));
  } else if (!columns[0].empty()) {
    cvn::fuzz::check(tran.ok() && same(tran.data.time_s, columns[0]) && same(tran.data.value, columns[1]));
  }

  const auto dc = cvn::read_ngspice_wrdata_dc_sweep(path, "s", "v");
  check_failure_shape(dc);
  // Both formats have two columns, so the sweep is held against the transient result, on failures
  // too, instead of another stream reading.
  cvn::fuzz::check(dc.status == tran.status && same(dc.data.values, tran.data.value));
  return 0;
}
