#include "results/ngspice_rawfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "results/byte_source.h"
#include "results/number_parser.h"

namespace cvn {
namespace {

using LineStatus = ByteSource::LineStatus;

// Rows are turned into columns a block at a time: a block of a few dozen
// rows stays in the first-level cache while every vector takes its values
// from it.
constexpr std::size_t block_rows = 64;

std::string error_text(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view without_cr(std::string_view line) noexcept {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_blank_line(std::string_view line) noexcept { return trimmed(line).empty(); }

// The next field of blanks-separated text, or an empty view at its end.
std::string_view next_field(std::string_view& text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  std::size_t length = 0;
  while (length < text.size() && !is_blank(text[length])) ++length;
  const std::string_view field = text.substr(0, length);
  text.remove_prefix(length);
  return field;
}

// The fields of one line of the variable list.
struct VariableFields {
  std::string_view index;
  std::string_view name;
  std::string_view type;
};

bool is_option_field(std::string_view field) noexcept {
  const std::size_t equals = field.find('=');
  return equals != std::string_view::npos && equals != 0;
}

// ngspice writes "\t<index>\t<name>\t<type>[\t<key>=<value>...]", and a
// name may hold blanks (a VDMOS's "v(m1#body diode)"), so a line with tabs
// is split at its tabs only. A line without tabs is split at blanks: the
// index is the first field, trailing key=value fields are options, the type
// is the last field before them and the name is everything in between.
// Returns false when a tab-separated field after the type is not key=value;
// missing fields come back empty.
bool split_variable_line(std::string_view line, VariableFields& fields) noexcept {
  const std::string_view text = trimmed(line);
  if (text.find('\t') != std::string_view::npos) {
    std::string_view rest = text;
    std::string_view* const slots[] = {&fields.index, &fields.name, &fields.type};
    std::size_t taken = 0;
    bool options_ok = true;
    while (!rest.empty()) {
      const std::size_t tab = rest.find('\t');
      const std::string_view field = trimmed(rest.substr(0, tab));
      rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
      if (field.empty()) continue;
      if (taken < 3) {
        *slots[taken++] = field;
      } else if (!is_option_field(field)) {
        options_ok = false;
      }
    }
    return options_ok;
  }
  std::string_view rest = text;
  fields.index = next_field(rest);
  rest = trimmed(rest);
  // Drop the trailing key=value options, then take the type off the end.
  for (;;) {
    const std::size_t blank = rest.find_last_of(" \t");
    if (blank == std::string_view::npos || !is_option_field(rest.substr(blank + 1))) break;
    rest = trimmed(rest.substr(0, blank));
  }
  const std::size_t blank = rest.find_last_of(" \t");
  if (blank == std::string_view::npos) return true;  // no type: the caller reports it
  fields.type = rest.substr(blank + 1);
  fields.name = trimmed(rest.substr(0, blank));
  return true;
}

// A count written in decimal digits only.
bool parse_count(std::string_view text, std::size_t& count) noexcept {
  if (text.empty()) return false;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  count = value;
  return true;
}

// One number as ngspice prints it: the number parser's forms, and the
// "nan", "-nan", "inf", "-inf" that printf writes for a value that is not
// finite. Returns the position past it, or nullptr.
const char* parse_value(const char* first, const char* last, double& value) noexcept {
  if (const char* end = parse_number(first, last, value)) return end;
  const char* p = first;
  bool negative = false;
  if (p != last && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  const auto word = std::string_view(p, static_cast<std::size_t>(last - p)).substr(0, 3);
  if (word == "nan") {
    value = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  } else if (word == "inf") {
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else {
    return nullptr;
  }
  return p + 3;
}

// Appends count rows of the binary data (row_bytes each, starting at rows)
// to the vectors, one column per vector.
void append_rows(const char* rows, std::size_t count, std::size_t row_bytes, bool complex_plot,
                 std::vector<Vector>& vectors) {
  double block[block_rows * 2];
  for (std::size_t first = 0; first < count; first += block_rows) {
    const std::size_t n = std::min(block_rows, count - first);
    const char* const base = rows + first * row_bytes;
    std::size_t offset = 0;
    for (Vector& vector : vectors) {
      std::vector<double>& values = vector.values;
      if (vector.is_complex) {
        for (std::size_t r = 0; r < n; ++r) std::memcpy(&block[2 * r], base + r * row_bytes + offset, 16);
        values.insert(values.end(), block, block + 2 * n);
      } else {
        // In a complex plot only the scale is real: its real part is taken.
        for (std::size_t r = 0; r < n; ++r) std::memcpy(&block[r], base + r * row_bytes + offset, 8);
        values.insert(values.end(), block, block + n);
      }
      offset += complex_plot ? 16 : 8;
    }
  }
}

// Writes count rows of the binary data (row_bytes each, starting at rows)
// into the columns, from row first_row on: columns[i] holds vector i, two
// doubles a point when it is complex.
void decode_rows(const char* rows, std::size_t count, std::size_t row_bytes, bool complex_plot,
                 const std::vector<Vector>& vectors, double* const* columns, std::size_t first_row) noexcept {
  for (std::size_t first = 0; first < count; first += block_rows) {
    const std::size_t n = std::min(block_rows, count - first);
    const char* const base = rows + first * row_bytes;
    std::size_t offset = 0;
    for (std::size_t v = 0; v < vectors.size(); ++v) {
      if (vectors[v].is_complex) {
        double* const out = columns[v] + 2 * (first_row + first);
        for (std::size_t r = 0; r < n; ++r) std::memcpy(out + 2 * r, base + r * row_bytes + offset, 16);
      } else {
        double* const out = columns[v] + first_row + first;
        for (std::size_t r = 0; r < n; ++r) std::memcpy(out + r, base + r * row_bytes + offset, 8);
      }
      offset += complex_plot ? 16 : 8;
    }
  }
}

// Where the parser puts the values of each plot.
class Columns {
 public:
  Columns() = default;
  Columns(const Columns&) = delete;
  Columns& operator=(const Columns&) = delete;
  virtual ~Columns() = default;

  // Before the binary data of a plot: room for the expected rows of
  // row_bytes each, which the size of the input allows. May lower max_rows to
  // the rows there is room for. False when there is no memory.
  [[nodiscard]] virtual bool prepare_rows(std::vector<Vector>& vectors, std::size_t expected,
                                          std::size_t row_bytes, std::size_t& max_rows) = 0;
  // count rows of row_bytes each, following those appended before.
  virtual void append_rows(const char* rows, std::size_t count, std::size_t row_bytes, bool complex_plot,
                           std::vector<Vector>& vectors) = 0;
  // Takes up to max_rows rows of the binary data from source; returns how
  // many. By default through append_rows, a run of rows at a time.
  [[nodiscard]] virtual std::size_t read_rows(ByteSource& source, std::size_t row_bytes, std::size_t max_rows,
                                              bool complex_plot, std::vector<Vector>& vectors) {
    return source.take_rows(row_bytes, max_rows, [&](const char* first, std::size_t count) {
      append_rows(first, count, row_bytes, complex_plot, vectors);
    });
  }
  // After each plot read whole, binary or ASCII. False when there is no memory.
  [[nodiscard]] virtual bool finish_plot(Plot& plot) = 0;
};

// Each vector's values in its own std::vector.
class VectorColumns final : public Columns {
 public:
  bool prepare_rows(std::vector<Vector>& vectors, std::size_t expected, std::size_t, std::size_t&) override {
    for (Vector& vector : vectors) vector.values.reserve(vector.is_complex ? 2 * expected : expected);
    return true;
  }
  void append_rows(const char* rows, std::size_t count, std::size_t row_bytes, bool complex_plot,
                   std::vector<Vector>& vectors) override {
    cvn::append_rows(rows, count, row_bytes, complex_plot, vectors);
  }
  bool finish_plot(Plot&) override { return true; }
};

// Every vector of a plot in one ValueBlock. Binary data are decoded into the
// block directly, in columns, or read into it as the file's rows; the values
// of an ASCII plot are moved there in columns at its end.
class BlockColumns final : public Columns {
 public:
  struct Stored {
    std::shared_ptr<const ValueBlock> block;
    std::vector<std::span<const double>> values;
    std::size_t points = 0;
    std::size_t point_stride_doubles = 0;
  };

  BlockColumns(bool populate, RawfileLayout layout) noexcept : populate_(populate), layout_(layout) {}

  bool prepare_rows(std::vector<Vector>& vectors, std::size_t expected, std::size_t row_bytes,
                    std::size_t& max_rows) override {
    rows_ = 0;
    max_rows = std::min(max_rows, expected);
    if (layout_ == RawfileLayout::ROWS) {
      row_doubles_ = row_bytes / sizeof(double);
      block_ = ValueBlock::allocate(expected * row_doubles_, populate_);
      return block_ != nullptr;
    }
    std::size_t total = 0;
    offsets_.clear();
    for (const Vector& vector : vectors) {
      offsets_.push_back(total);
      total += aligned(vector.is_complex ? 2 * expected : expected);
    }
    block_ = ValueBlock::allocate(total, populate_);
    if (!block_) return false;
    columns_.clear();
    for (const std::size_t offset : offsets_) columns_.push_back(block_->data() + offset);
    return true;
  }

  std::size_t read_rows(ByteSource& source, std::size_t row_bytes, std::size_t max_rows, bool complex_plot,
                        std::vector<Vector>& vectors) override {
    if (layout_ != RawfileLayout::ROWS) return Columns::read_rows(source, row_bytes, max_rows, complex_plot, vectors);
    // max_rows is at most the rows the block has room for.
    const std::size_t count = source.read_rows(reinterpret_cast<char*>(block_->data() + rows_ * row_doubles_),
                                               row_bytes, max_rows);
    rows_ += count;
    return count;
  }

  void append_rows(const char* rows, std::size_t count, std::size_t row_bytes, bool complex_plot,
                   std::vector<Vector>& vectors) override {
    decode_rows(rows, count, row_bytes, complex_plot, vectors, columns_.data(), rows_);
    rows_ += count;
  }

  bool finish_plot(Plot& plot) override {
    Stored stored;
    if (block_ && layout_ == RawfileLayout::ROWS) {
      // Every variable takes the same share of a row: one double, or two in
      // a complex plot (the scale's imaginary part is left unused).
      const std::size_t variable_doubles = row_doubles_ / plot.vectors.size();
      for (std::size_t v = 0; v < plot.vectors.size(); ++v) {
        const std::size_t width = plot.vectors[v].is_complex ? 2 : 1;
        if (rows_ == 0) {
          stored.values.emplace_back();
        } else {
          stored.values.emplace_back(block_->data() + v * variable_doubles, (rows_ - 1) * row_doubles_ + width);
        }
      }
      stored.points = rows_;
      stored.point_stride_doubles = row_doubles_;
      stored.block = std::move(block_);
    } else if (block_) {
      for (std::size_t v = 0; v < plot.vectors.size(); ++v) {
        stored.values.emplace_back(columns_[v], plot.vectors[v].is_complex ? 2 * rows_ : rows_);
      }
      stored.points = rows_;
      stored.block = std::move(block_);
    } else {
      // Values read as text (or none at all).
      std::size_t total = 0;
      for (const Vector& vector : plot.vectors) total += aligned(vector.values.size());
      std::unique_ptr<ValueBlock> block = ValueBlock::allocate(total, false);
      if (!block) return false;
      double* next = block->data();
      for (Vector& vector : plot.vectors) {
        if (!vector.values.empty()) std::memcpy(next, vector.values.data(), vector.values.size() * sizeof(double));
        stored.values.emplace_back(next, vector.values.size());
        next += aligned(vector.values.size());
        std::vector<double>().swap(vector.values);
      }
      // The scale is real: its values are the plot's points.
      if (!stored.values.empty()) stored.points = stored.values.front().size();
      stored.block = std::move(block);
    }
    stored_.push_back(std::move(stored));
    return true;
  }

  [[nodiscard]] std::vector<Stored>& stored() noexcept { return stored_; }

 private:
  // Each vector starts on a cache line of its own.
  static std::size_t aligned(std::size_t values) noexcept { return (values + 7) / 8 * 8; }

  bool populate_;
  RawfileLayout layout_;
  std::unique_ptr<ValueBlock> block_;  // of the binary plot being read
  std::size_t row_doubles_ = 0;        // rows layout: doubles of a row of that plot
  std::vector<std::size_t> offsets_;
  std::vector<double*> columns_;
  std::size_t rows_ = 0;
  std::vector<Stored> stored_;
};

class RawfileParser {
 public:
  RawfileParser(ByteSource& source, const std::string& name, Columns& columns)
      : source_(source), name_(name), columns_(columns) {}

  Result<std::vector<Plot>> run() {
    std::vector<Plot> plots;
    for (;;) {
      std::string_view line;
      LineStatus status = source_.next_line(line);
      while (status == LineStatus::LINE && is_blank_line(line)) status = source_.next_line(line);
      if (status == LineStatus::END || (status == LineStatus::PARTIAL && is_blank_line(line))) break;
      if (!check_line(status)) return failure();
      source_.unread_line();
      Plot plot;
      if (!read_plot(plot)) return failure();
      if (!columns_.finish_plot(plot)) {
        fail_memory();
        return failure();
      }
      plots.push_back(std::move(plot));
      if (cut_) break;
    }
    if (plots.empty()) {
      fail_at_end("expected a rawfile header ('Title:', 'Plotname:', ...), the file holds none");
      return failure();
    }
    return make_ok(std::move(plots));
  }

 private:
  struct Header {
    bool title = false, date = false, plotname = false, flags = false, variables = false, points = false,
         dimensions = false;
    std::size_t variable_count = 0;
    std::size_t point_count = 0;
  };

  Result<std::vector<Plot>> failure() { return make_error<std::vector<Plot>>(status_, std::move(message_)); }

  std::string where() const {
    if (past_binary_) return name_ + ": byte offset " + std::to_string(source_.line_offset());
    return name_ + ": line " + std::to_string(source_.line_number());
  }

  bool fail(const std::string& expected) {
    status_ = ResultStatus::PARSE_ERROR;
    message_ = expected + ": " + where();
    return false;
  }

  bool fail_at_end(const std::string& expected) {
    status_ = ResultStatus::PARSE_ERROR;
    message_ = expected + ": " + name_ + ": end of file";
    return false;
  }

  bool fail_memory() {
    status_ = ResultStatus::INVALID_INPUT;
    message_ = "not enough memory to read the rawfile: " + name_;
    return false;
  }

  bool fail_read() {
    status_ = ResultStatus::INVALID_INPUT;
    message_ = "rawfile cannot be read (" + error_text(source_.error()) + "): " + name_;
    return false;
  }

  // True for a line; records the failure of a line that is too long or
  // could not be read.
  bool check_line(LineStatus status) {
    if (status == LineStatus::TOO_LONG) {
      return fail("expected a line of at most " + std::to_string(ByteSource::max_line_bytes) + " bytes");
    }
    if (status == LineStatus::ERROR) return fail_read();
    return true;
  }

  bool read_plot(Plot& plot) {
    Header header;
    if (!read_header(plot, header)) return false;
    announced_points_ = 0;
    if (!read_variables(plot, header)) return false;
    if (cut_) return true;
    std::string_view line;
    const LineStatus status = source_.next_line(line);
    if (status == LineStatus::END || status == LineStatus::PARTIAL) {
      plot.truncated = cut_ = true;
      return true;
    }
    if (!check_line(status)) return false;
    line = trimmed(line);
    if (line == "Binary:") return read_binary(plot, header);
    if (line == "Values:") return read_ascii(plot, header);
    return fail("expected 'Binary:' or 'Values:' after the variable list");
  }

  bool read_header(Plot& plot, Header& header) {
    for (bool first = true;; first = false) {
      std::string_view line;
      const LineStatus status = source_.next_line(line);
      if (status == LineStatus::PARTIAL && first && announced_points_ > 0) return fail_header_line(first);
      if (status == LineStatus::END || status == LineStatus::PARTIAL) {
        return fail_at_end("expected 'Variables:' to end the plot header");
      }
      if (!check_line(status)) return false;
      line = without_cr(line);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail_header_line(first);
      const std::string_view key = line.substr(0, colon);
      const std::string_view value = trimmed(line.substr(colon + 1));
      if (key == "Variables") {
        if (!value.empty()) return fail("expected nothing after 'Variables:'");
        break;
      }
      if (key == "Title") {
        if (!once(header.title, "Title")) return false;
        plot.title = std::string(value);
      } else if (key == "Date") {
        if (!once(header.date, "Date")) return false;
      } else if (key == "Plotname") {
        if (!once(header.plotname, "Plotname")) return false;
        plot.name = std::string(value);
      } else if (key == "Flags") {
        if (!once(header.flags, "Flags") || !read_flags(value, plot)) return false;
      } else if (key == "No. Variables") {
        if (!once(header.variables, "No. Variables")) return false;
        if (!parse_count(value, header.variable_count)) return fail("expected 'No. Variables: <count>'");
      } else if (key == "No. Points") {
        if (!once(header.points, "No. Points")) return false;
        if (!parse_count(value, header.point_count)) return fail("expected 'No. Points: <count>'");
      } else if (key == "Dimensions") {
        if (!once(header.dimensions, "Dimensions")) return false;
      } else if (key == "Command" || key == "Option") {
        // Free text, may repeat; not needed to read the data.
      } else if (key == "Binary" || key == "Values") {
        return fail("expected 'Variables:' and the variable list before the data");
      } else if (first && announced_points_ > 0) {
        return fail_header_line(first);
      } else {
        return fail("expected a header line 'Title:', 'Date:', 'Plotname:', 'Flags:', 'No. Variables:', "
                    "'No. Points:', 'Dimensions:', 'Command:', 'Option:' or 'Variables:'");
      }
    }
    if (!header.plotname) return fail("expected a 'Plotname:' line before 'Variables:'");
    if (!header.flags) return fail("expected a 'Flags:' line before 'Variables:'");
    if (!header.variables) return fail("expected a 'No. Variables:' line before 'Variables:'");
    if (!header.points) return fail("expected a 'No. Points:' line before 'Variables:'");
    return true;
  }

  // Right after a binary plot, bytes that do not start a header most likely
  // mean the plot holds more points than it announced.
  bool fail_header_line(bool first) {
    if (first && announced_points_ > 0) {
      return fail("expected the next plot's header after the " + std::to_string(announced_points_) +
                  " points announced by 'No. Points:'");
    }
    return fail("expected a header line '<key>: <value>'");
  }

  bool once(bool& seen, const char* key) {
    if (seen) return fail(std::string("expected one '") + key + ":' line per plot");
    seen = true;
    return true;
  }

  bool read_flags(std::string_view value, Plot& plot) {
    int kinds = 0;
    int paddings = 0;
    for (std::string_view word = next_field(value); !word.empty(); word = next_field(value)) {
      if (word == "real" || word == "complex") {
        plot.is_complex = word == "complex";
        ++kinds;
      } else if (word == "padded" || word == "unpadded") {
        // Unpadded data differ only for vectors shorter than the plot, which
        // a rawfile cannot declare; the rows are read alike.
        ++paddings;
      } else {
        kinds = 2;
      }
    }
    if (kinds != 1 || paddings > 1) {
      return fail("expected 'Flags: real' or 'Flags: complex', optionally with 'padded' or 'unpadded'");
    }
    return true;
  }

  bool read_variables(Plot& plot, const Header& header) {
    for (std::size_t index = 0; index < header.variable_count; ++index) {
      std::string_view line;
      const LineStatus status = source_.next_line(line);
      if (status == LineStatus::END || status == LineStatus::PARTIAL) {
        // The file ends inside the list: the run died before its data.
        plot.truncated = cut_ = true;
        return true;
      }
      if (!check_line(status)) return false;
      std::size_t number = 0;
      VariableFields fields;
      const bool split = split_variable_line(without_cr(line), fields);
      if (!parse_count(fields.index, number) || number != index || fields.name.empty() || fields.type.empty()) {
        return fail("expected variable " + std::to_string(index) + " as '" + std::to_string(index) +
                    " <name> <type>'");
      }
      if (!split) {
        return fail("expected only key=value fields after the type of variable " + std::to_string(index));
      }
      const std::string_view name = fields.name;
      const std::string_view type = fields.type;
      Vector vector;
      vector.name = std::string(name);
      vector.type = std::string(type);
      vector.is_complex = plot.is_complex && index != 0;
      if (index == 0) plot.scale = vector.name;
      plot.vectors.push_back(std::move(vector));
    }
    return true;
  }

  bool read_binary(Plot& plot, const Header& header) {
    const std::size_t value_bytes = plot.is_complex ? 2 * sizeof(double) : sizeof(double);
    const std::size_t variable_count = header.variable_count;
    if (variable_count > std::numeric_limits<std::size_t>::max() / value_bytes) {
      return fail("expected a variable count whose rows fit in memory");
    }
    const std::size_t row_bytes = variable_count * value_bytes;
    const std::size_t declared = header.point_count;
    past_binary_ = true;
    if (row_bytes == 0) {
      plot.truncated = declared == 0;
      return true;
    }
    std::size_t max_rows = declared > 0 ? declared : std::numeric_limits<std::size_t>::max();
    const std::size_t expected = std::min(max_rows, source_.remaining_hint() / row_bytes);
    if (!columns_.prepare_rows(plot.vectors, expected, row_bytes, max_rows)) return fail_memory();
    const std::size_t rows = columns_.read_rows(source_, row_bytes, max_rows, plot.is_complex, plot.vectors);
    if (source_.error() != 0) return fail_read();
    if (declared == 0 || rows < declared) plot.truncated = cut_ = true;
    announced_points_ = declared;
    return true;
  }

  // The next line that is not blank, with its status.
  LineStatus next_filled_line(std::string_view& line) {
    LineStatus status = source_.next_line(line);
    while (status == LineStatus::LINE && is_blank_line(line)) status = source_.next_line(line);
    if (status == LineStatus::PARTIAL && is_blank_line(line)) status = LineStatus::END;
    return status;
  }

  bool read_ascii(Plot& plot, const Header& header) {
    const std::size_t declared = header.point_count;
    const std::size_t variable_count = header.variable_count;
    std::vector<double> row(2 * variable_count);
    for (std::size_t point = 0; declared == 0 || point < declared; ++point) {
      std::string_view line;
      LineStatus status = next_filled_line(line);
      if (status == LineStatus::END || status == LineStatus::PARTIAL) {
        plot.truncated = cut_ = true;
        return true;
      }
      if (!check_line(status)) return false;
      std::string_view rest = without_cr(line);
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      if (declared == 0 && (rest.empty() || rest.front() < '0' || rest.front() > '9')) {
        // The next plot's header: this plot announced no count and ends here.
        source_.unread_line();
        plot.truncated = true;
        return true;
      }
      std::size_t length = 0;
      while (length < rest.size() && rest[length] >= '0' && rest[length] <= '9') ++length;
      std::size_t index = 0;
      if (!parse_count(rest.substr(0, length), index) || index != point ||
          (length < rest.size() && !is_blank(rest[length]))) {
        return fail("expected point index " + std::to_string(point) + " at the start of the line");
      }
      rest.remove_prefix(length);
      std::size_t filled = 0;
      for (std::size_t variable = 0; variable < variable_count; ++variable) {
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        while (rest.empty()) {
          status = source_.next_line(line);
          if (status == LineStatus::END || status == LineStatus::PARTIAL) {
            // A cut point is dropped whole.
            plot.truncated = cut_ = true;
            return true;
          }
          if (!check_line(status)) return false;
          rest = without_cr(line);
          while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        }
        const char* const last = rest.data() + rest.size();
        double real = 0.0;
        double imag = 0.0;
        const char* end = parse_value(rest.data(), last, real);
        if (end != nullptr && plot.is_complex) {
          end = (end != last && *end == ',') ? parse_value(end + 1, last, imag) : nullptr;
        }
        if (end == nullptr || (end != last && !is_blank(*end))) {
          return fail(plot.is_complex ? "expected a complex value '<real>,<imaginary>'" : "expected a number");
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        row[filled++] = real;
        if (plot.vectors[variable].is_complex) row[filled++] = imag;
      }
      if (!trimmed(rest).empty()) {
        return fail("expected the line to end after the last value of point " + std::to_string(point));
      }
      std::size_t taken = 0;
      for (Vector& vector : plot.vectors) {
        const std::size_t count = vector.is_complex ? 2 : 1;
        vector.values.insert(vector.values.end(), row.begin() + static_cast<std::ptrdiff_t>(taken),
                             row.begin() + static_cast<std::ptrdiff_t>(taken + count));
        taken += count;
      }
    }
    return true;
  }

  ByteSource& source_;
  const std::string& name_;
  Columns& columns_;
  bool past_binary_ = false;  // locations are byte offsets from here on
  bool cut_ = false;          // the file ended inside the plot just read
  // Points announced by the binary plot just read in full; 0 otherwise.
  std::size_t announced_points_ = 0;
  ResultStatus status_ = ResultStatus::OK;
  std::string message_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

Result<std::vector<Plot>> out_of_memory(const std::string& name) noexcept {
  try {
    return make_error<std::vector<Plot>>(ResultStatus::INVALID_INPUT, "not enough memory to read the rawfile: " + name);
  } catch (...) {
    return make_error<std::vector<Plot>>(ResultStatus::INVALID_INPUT, {});
  }
}

// Opens path for one forward pass and runs the parser over it with columns.
Result<std::vector<Plot>> parse_file(const std::string& path, const RawfileReadOptions& options, Columns& columns) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    const int error = errno;
    return make_error<std::vector<Plot>>(ResultStatus::FILE_NOT_FOUND,
                                         "rawfile cannot be opened (" + error_text(error) + "): " + path);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int error = errno;
    return make_error<std::vector<Plot>>(ResultStatus::INVALID_INPUT,
                                         "rawfile cannot be read (" + error_text(error) + "): " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory, a device or a FIFO: a FIFO or /dev/zero may never end.
    return make_error<std::vector<Plot>>(ResultStatus::INVALID_INPUT, "rawfile is not a regular file: " + path);
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ByteSource source(file.get(), options.buffer_bytes, static_cast<std::size_t>(st.st_size));
  return RawfileParser(source, path, columns).run();
}

}  // namespace

Result<std::vector<Plot>> read_ngspice_rawfile(const std::string& path) noexcept {
  return read_ngspice_rawfile(path, RawfileReadOptions{});
}

Result<std::vector<Plot>> read_ngspice_rawfile(const std::string& path, const RawfileReadOptions& options) noexcept {
  try {
    VectorColumns columns;
    return parse_file(path, options, columns);
  } catch (const std::exception&) {
    return out_of_memory(path);
  }
}

Result<std::vector<RawfileBlockPlot>> read_ngspice_rawfile_blocks(const std::string& path,
                                                                  const RawfileReadOptions& options) noexcept {
  try {
    BlockColumns columns(options.populate_blocks, options.layout);
    Result<std::vector<Plot>> plots = parse_file(path, options, columns);
    if (!plots.ok()) return make_error<std::vector<RawfileBlockPlot>>(plots.status, std::move(plots.message));
    std::vector<BlockColumns::Stored>& stored = columns.stored();
    std::vector<RawfileBlockPlot> result;
    result.reserve(plots.data.size());
    for (std::size_t i = 0; i < plots.data.size(); ++i) {
      result.push_back({std::move(plots.data[i]), std::move(stored[i].block), std::move(stored[i].values),
                        stored[i].points, stored[i].point_stride_doubles});
    }
    return make_ok(std::move(result));
  } catch (const std::exception&) {
    try {
      return make_error<std::vector<RawfileBlockPlot>>(ResultStatus::INVALID_INPUT,
                                                       "not enough memory to read the rawfile: " + path);
    } catch (...) {
      return make_error<std::vector<RawfileBlockPlot>>(ResultStatus::INVALID_INPUT, {});
    }
  }
}

Result<std::vector<Plot>> read_ngspice_rawfile_bytes(std::string_view bytes, const std::string& source_name) noexcept {
  try {
    ByteSource source(bytes);
    VectorColumns columns;
    return RawfileParser(source, source_name, columns).run();
  } catch (const std::exception&) {
    return out_of_memory(source_name);
  }
}

}  // namespace cvn
