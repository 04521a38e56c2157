/*
 * Turns each PSF ASCII file of a folder into a Plot. read_plots() lists and sorts the file names,
 * then gives each file that passes the format check its own PlotFileReader, whose read() walks the
 * lines once and hands them to the method for the current section. TYPE tells which types are
 * numeric, SWEEP and TRACE create the vectors, and VALUE fills them, so each section relies on
 * what the earlier ones stored. The first file that fails ends the whole read with its error.
 */
#include "results/psf_ascii_plots.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "results/line_reader.h"
#include "results/number_parser.h"
#include "results/psf_value_line.h"
#include "results/result_directory.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using parse::trim_psf_line;

// Lets the name maps be searched with a view into the line: no string per row.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
// find() takes a string_view only when hash and equality are both transparent. The standard gives
// a string and a view of the same characters the same hash, so such a search meets the stored
// keys.
template <typename T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// Stands in a group's member list for a trace without numbers. Its place must be kept, since
// unnamed rows are matched to members by position.
constexpr std::size_t no_vector = static_cast<std::size_t>(-1);

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The simulator writes an undefined value (a margin that does not exist) as
// NaN; the shared number reader takes finite numbers only, as the
// one-signal readers want, so the words are read here.
const char* read_number(const char* first, const char* last, double& value) noexcept {
  // parse_number goes first; the words are tried only when it refuses the text. The result points
  // just past what was read, or is null when nothing fits.
  if (const char* end = parse_number(first, last, value)) return end;
  const char* p = first;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const auto word = [&](std::string_view text) {
    // Checked before the loop, which would otherwise read past last on a short rest such as "na".
    if (static_cast<std::size_t>(last - p) < text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = p[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != text[i]) return false;
    }
    return true;
  };
  if (word("nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return p + 3;
  }
  // The longer word is tried first: "inf" also matches the start of "infinity" and would leave
  // "inity" behind, which read_row() takes for damage.
  const std::size_t length = word("infinity") ? 8 : word("inf") ? 3 : 0;
  if (length == 0) return nullptr;
  value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return p + length;
}

// A quoted word at the start of text: its content and what follows it.
bool take_quoted(std::string_view text, std::string_view& word, std::string_view& rest) noexcept {
  // The content comes without its quotes, and rest is trimmed so that the caller can test its
  // first character at once. text is passed by value, so a caller may give the same variable as
  // text and rest. On false, neither output has been changed.
  if (text.empty() || text.front() != '"') return false;
  const std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return false;
  word = text.substr(1, close - 1);
  rest = trim_psf_line(text.substr(close + 1));
  return true;
}

// One row of the VALUE section: ["name"] ["type"] value [PROP(].
struct Row {
  std::string_view name;  // empty for an unnamed row (a further member of a group)
  std::string_view type;  // empty when the row gives none
  double real = 0.0;
  double imag = 0.0;
  bool is_complex = false;
};

enum class RowRead : int { NUMBER = 0, NOT_NUMBER = 1, DAMAGED = 2 };

// Peels the row from the left. For "gain" "dB" 62.5 PROP( the name is gain, the type dB, the value
// 62.5 and the tail PROP(. A row that starts with a number leaves name and type empty. The views
// point into line and last no longer than it does.
RowRead read_row(std::string_view line, Row& row) noexcept {
  row = Row{};
  std::string_view rest = line;
  if (!rest.empty() && rest.front() == '"') {
    // A name or type already found stays in row even when a later part is damaged; read_value()
    // relies on this to pass over rows of a type that is not numeric.
    if (!take_quoted(rest, row.name, rest)) return RowRead::DAMAGED;
    if (!rest.empty() && rest.front() == '"') {
      std::string_view after;
      if (!take_quoted(rest, row.type, after)) return RowRead::DAMAGED;
      rest = after;
    }
  }
  if (rest.empty()) return RowRead::DAMAGED;
  if (rest.front() == '"') return RowRead::NOT_NUMBER;  // a string value
  const char* p = rest.data();
  const char* const last = p + rest.size();
  // A complex value is written (real imag): (0.5 -0.25) gives real 0.5 and imag -0.25. Without the
  // closing parenthesis the row counts as damaged.
  if (*p == '(') {
    p = read_number(skip_stream_space(p + 1, last), last, row.real);
    if (p == nullptr) return RowRead::DAMAGED;
    p = read_number(skip_stream_space(p, last), last, row.imag);
    if (p == nullptr) return RowRead::DAMAGED;
    p = skip_stream_space(p, last);
    if (p == last || *p != ')') return RowRead::DAMAGED;
    ++p;
    row.is_complex = true;
  } else {
    p = read_number(p, last, row.real);
    if (p == nullptr) return RowRead::DAMAGED;
  }
  const std::string_view tail = trim_psf_line(std::string_view(p, static_cast<std::size_t>(last - p)));
  // After the value only the start of a property block may follow, so 1.5 2.5 is damaged rather
  // than read as 1.5.
  return tail.empty() || tail == "PROP(" ? RowRead::NUMBER : RowRead::DAMAGED;
}

// NONE lasts until the HEADER line. The order of the later sections is not checked.
enum class Section : int { NONE = 0, HEADER = 1, TYPE = 2, SWEEP = 3, TRACE = 4, VALUE = 5 };

struct Group {
  std::string name;
  // The count the GROUP line gives. members can stay shorter when the section ends early, so
  // reading the values goes by members.size().
  std::size_t declared = 0;
  std::vector<std::size_t> members;  // indices into the plot's vectors; no_vector: not numeric
};

// Reads one file. not_psf is set, with an OK result, for a file whose first
// line is not HEADER.
class PlotFileReader {
 public:
  PlotFileReader(std::string path, std::string file_name)
      : path_(std::move(path)), file_name_(std::move(file_name)) {}

  [[nodiscard]] Result<Plot> read(bool& not_psf);

 private:
  // Names the line read last, which is the offending one when a row is refused.
  [[nodiscard]] Result<Plot> fail(const std::string& what) const {
    return make_error<Plot>(ResultStatus::PARSE_ERROR, path_ + ":" + std::to_string(line_number_) + ": " + what);
  }
  void read_type(std::string_view line);
  void read_header(std::string_view line);
  [[nodiscard]] bool read_sweep(std::string_view line, std::string& error);
  void read_trace(std::string_view line);
  [[nodiscard]] bool read_value(std::string_view line, std::string& error);
  [[nodiscard]] bool append(std::size_t index, const Row& row, std::string& error);
  [[nodiscard]] std::size_t add_vector(std::string_view name, std::string_view type);
  [[nodiscard]] bool numeric_type(std::string_view type) const;

  std::string path_;
  std::string file_name_;
  std::size_t line_number_ = 0;
  Plot plot_;
  std::string analysis_name_;
  std::string analysis_type_;
  NameMap<bool> type_numeric_;  // TYPE entries: numeric or not
  bool swept_ = false;
  bool traces_declared_ = false;  // the TRACE section names at least one trace
  // Indices rather than pointers, because plot_.vectors moves its elements when it grows.
  NameMap<std::size_t> vector_index_;  // name -> index in plot_.vectors
  std::vector<Group> groups_;
  NameMap<std::size_t> group_index_;
  bool group_open_ = false;  // the last group still takes members
  // Points into groups_, so it holds only as long as no group is added.
  const Group* active_ = nullptr;  // the group whose unnamed rows are being read
  std::size_t position_ = 0;        // the member the next unnamed row belongs to
};

// A row without a type, or with one the TYPE section did not declare, counts as numeric. If its
// value is no number after all, read_row() still finds that out.
bool PlotFileReader::numeric_type(std::string_view type) const {
  if (type.empty()) return true;
  const auto it = type_numeric_.find(type);
  return it == type_numeric_.end() || it->second;
}

// Adds an empty vector and returns its index. emplace() keeps an existing entry, so for a repeated
// name the map goes on pointing at the first vector.
std::size_t PlotFileReader::add_vector(std::string_view name, std::string_view type) {
  Vector vector;
  vector.name = std::string(name);
  vector.type = std::string(type);
  plot_.vectors.push_back(std::move(vector));
  const std::size_t index = plot_.vectors.size() - 1;
  vector_index_.emplace(plot_.vectors[index].name, index);
  return index;
}

void PlotFileReader::read_header(std::string_view line) {
  std::string_view key;
  std::string_view rest;
  std::string_view value;
  std::string_view after;
  // Only pairs of two quoted strings matter here; a property with a bare number as its value fails
  // the second test and is passed over.
  if (!take_quoted(line, key, rest) || !take_quoted(rest, value, after)) return;
  if (key == "analysis name") analysis_name_ = std::string(value);
  if (key == "analysis type") analysis_type_ = std::string(value);
}

void PlotFileReader::read_type(std::string_view line) {
  std::string_view name;
  std::string_view rest;
  if (!take_quoted(line, name, rest)) return;
  // The word after the name decides: "V" FLOAT DOUBLE PROP( is numeric, "info" STRUCT( is not.
  // Types inside a STRUCT( block never get here, since read() skips the lines of open blocks.
  const bool numeric = starts_with(rest, "FLOAT") || starts_with(rest, "INT") || starts_with(rest, "COMPLEX") ||
                       starts_with(rest, "DOUBLE");
  type_numeric_[std::string(name)] = numeric;
}

// Accepts one swept variable and refuses a second, as a plot has a single scale. A line that does
// not start with a quoted word is ignored.
bool PlotFileReader::read_sweep(std::string_view line, std::string& error) {
  std::string_view name;
  std::string_view rest;
  if (!take_quoted(line, name, rest)) return true;
  if (name.empty()) {
    error = "a swept variable without a name";
    return false;
  }
  if (swept_) {
    error = "a second swept variable: " + std::string(name);
    return false;
  }
  std::string_view type;
  std::string_view after;
  if (!take_quoted(rest, type, after)) type = {};
  swept_ = true;
  plot_.scale = std::string(name);
  // read() compares every trace with plot_.vectors.front(), so the sweep has to be the first
  // vector added.
  static_cast<void>(add_vector(name, type));
  return true;
}

void PlotFileReader::read_trace(std::string_view line) {
  // Traces are the columns of a sweep; without one, the values stand alone.
  if (!swept_) return;
  std::string_view name;
  std::string_view rest;
  if (!take_quoted(line, name, rest)) return;
  constexpr std::string_view group_word = "GROUP";
  // "grp" GROUP 3 makes the next three traces members of grp. The group gets no vector of its own;
  // its members get theirs below, like other traces.
  if (starts_with(rest, group_word)) {
    std::size_t count = 0;
    std::string_view digits = trim_psf_line(rest.substr(group_word.size()));
    for (const char c : digits) {
      if (c < '0' || c > '9') break;
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    // A group of zero members must not open: the test for a full group runs after a member is
    // added, so it would never see the size equal 0.
    group_open_ = count > 0;
    groups_.push_back(Group{std::string(name), count, {}});
    group_index_[groups_.back().name] = groups_.size() - 1;
    return;
  }
  std::string_view type;
  std::string_view after;
  if (!take_quoted(rest, type, after)) type = {};
  // Set for traces without numbers too, since it records that the file has declarations against
  // which row names can be checked.
  traces_declared_ = true;
  // A trace of a STRING or STRUCT type has no numbers to keep.
  const std::size_t index = numeric_type(type) ? add_vector(name, type) : no_vector;
  if (group_open_) {
    Group& group = groups_.back();
    group.members.push_back(index);
    if (group.members.size() == group.declared) group_open_ = false;
  }
}

// The first value settles whether the vector is real or complex, and later ones must agree. A
// complex point takes two places, so (1 2) and then (3 4) give 1, 2, 3, 4; one real value among
// them would shift the pairs.
bool PlotFileReader::append(std::size_t index, const Row& row, std::string& error) {
  Vector& vector = plot_.vectors[index];
  if (vector.values.empty()) {
    vector.is_complex = row.is_complex;
  } else if (vector.is_complex != row.is_complex) {
    error = "real and complex values mixed in " + vector.name;
    return false;
  }
  vector.values.push_back(row.real);
  if (row.is_complex) vector.values.push_back(row.imag);
  return true;
}

// Finds the vector a row belongs to. With a sweep, a name is looked up among the groups, then
// among the traces, and each further row adds a point. Without one, each name makes a new vector
// of one point. False means the file is damaged and error says why.
bool PlotFileReader::read_value(std::string_view line, std::string& error) {
  Row row;
  const RowRead read = read_row(line, row);
  // The type is tested before the damage: a STRUCT row has an opening parenthesis where a number
  // would be, so it reads as DAMAGED, yet it is only to be left out.
  if (read == RowRead::NOT_NUMBER || !numeric_type(row.type)) {
    active_ = nullptr;
    return true;
  }
  if (read == RowRead::DAMAGED) {
    error = "a value row that does not read: " + std::string(line);
    return false;
  }
  // The first character is tested as well, because a row may carry the empty name "", which also
  // leaves row.name empty.
  if (row.name.empty() && line.front() != '"') {
    // An unnamed row: the next member of the group being read.
    if (active_ == nullptr || position_ >= active_->members.size()) {
      error = "an unnamed value outside a trace group: " + std::string(line);
      return false;
    }
    // position_ moves on even when the member is not numeric, or the following values would land
    // one member too early.
    const std::size_t member = active_->members[position_++];
    return member == no_vector || append(member, row, error);
  }
  // Any named row ends the group before it.
  active_ = nullptr;
  if (swept_) {
    if (const auto group = group_index_.find(row.name); group != group_index_.end()) {
      // The row with the group's name carries the first member's value. For members a, b and c,
      // the row "grp" 1.0 goes to a, then the unnamed 2.0 to b and 3.0 to c; a fourth unnamed row
      // is an error.
      active_ = &groups_[group->second];
      if (active_->members.empty()) return true;
      position_ = 1;
      const std::size_t member = active_->members.front();
      return member == no_vector || append(member, row, error);
    }
    const auto it = vector_index_.find(row.name);
    if (it != vector_index_.end()) return append(it->second, row, error);
    if (traces_declared_) {
      error = "a value for a trace the TRACE section does not declare: " + std::string(row.name);
      return false;
    }
    // A file without a TRACE section: the traces as their rows come.
    return append(add_vector(row.name, row.type), row, error);
  }
  // Without a sweep a name has one value, so a repeat is refused instead of becoming a second
  // point.
  if (vector_index_.find(row.name) != vector_index_.end()) {
    error = "a second value for " + std::string(row.name);
    return false;
  }
  return append(add_vector(row.name, row.type), row, error);
}

// Reads line by line until END, tracking the section and the depth of open blocks, and checks the
// vectors' lengths once all rows are in.
Result<Plot> PlotFileReader::read(bool& not_psf) {
  not_psf = false;
  LineReader reader;
  if (!reader.open(path_)) {
    return make_error<Plot>(ResultStatus::PARSE_ERROR, "cannot open " + path_ + ": " + std::strerror(reader.error()));
  }
  Section section = Section::NONE;
  std::size_t depth = 0;  // open PROP( / STRUCT( blocks
  bool ended = false;
  std::string error;
  std::string_view raw;
  while (reader.next(raw)) {
    ++line_number_;
    const std::string_view line = trim_psf_line(raw);
    if (line.empty()) continue;
    if (section == Section::NONE) {
      if (line != "HEADER") {
        not_psf = true;
        return make_ok(Plot{});
      }
      section = Section::HEADER;
      continue;
    }
    // Tested before the section words, so a property line reading END or VALUE inside a block
    // changes nothing. A line such as ") PROP(" closes one block and opens the next, leaving depth
    // as it was.
    if (depth > 0) {
      // Inside a PROP( ... ) or STRUCT( ... ) block: properties, not values.
      if (line.front() == ')') --depth;
      if (line.back() == '(') ++depth;
      continue;
    }
    if (line == "END") {
      ended = true;
      break;
    }
    if (line == "TYPE") {
      section = Section::TYPE;
    } else if (line == "SWEEP") {
      section = Section::SWEEP;
    } else if (line == "TRACE") {
      section = Section::TRACE;
    } else if (line == "VALUE") {
      section = Section::VALUE;
      // A group that received fewer traces than it declared takes no more from here on.
      group_open_ = false;
    } else {
      switch (section) {
        case Section::HEADER:
          read_header(line);
          break;
        case Section::TYPE:
          read_type(line);
          break;
        case Section::SWEEP:
          if (!read_sweep(line, error)) return fail(error);
          break;
        case Section::TRACE:
          read_trace(line);
          break;
        case Section::VALUE:
          if (!read_value(line, error)) return fail(error);
          break;
        case Section::NONE:
          break;
      }
      // The line itself has been read by now; only the lines after it belong to the block it
      // opens.
      if (line.back() == '(') ++depth;
    }
  }
  // Asked before the test for END, so that a failed read is reported as such and not as a file
  // that is cut short.
  if (reader.error() != 0) {
    return make_error<Plot>(ResultStatus::PARSE_ERROR, "cannot read " + path_ + " after line " +
                                                           std::to_string(line_number_) + ": " +
                                                           std::strerror(reader.error()));
  }
  if (section == Section::NONE) {
    not_psf = true;  // empty, or blank lines only
    return make_ok(Plot{});
  }
  if (!ended) return fail("the file ends before END");
  if (swept_) {
    // front() exists because swept_ is set only where read_sweep() adds a vector. Lengths are
    // compared in points, as a complex trace holds two numbers for each point of a real sweep.
    const std::size_t points = plot_.vectors.front().point_count();
    for (const Vector& vector : plot_.vectors) {
      if (vector.point_count() != points) {
        return fail("trace " + vector.name + " has " + std::to_string(vector.point_count()) +
                    " points, the sweep " + plot_.scale + " has " + std::to_string(points));
      }
    }
  }
  plot_.name = file_name_;
  plot_.title = !analysis_name_.empty() ? analysis_name_ : analysis_type_;
  // One complex vector is enough to make the plot complex, even though the sweep beside it is
  // usually real.
  plot_.is_complex = std::any_of(plot_.vectors.begin(), plot_.vectors.end(),
                                 [](const Vector& vector) { return vector.is_complex; });
  return make_ok(std::move(plot_));
}

Result<std::vector<Plot>> read_plots(const std::string& directory) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    return make_error<std::vector<Plot>>(ResultStatus::DIRECTORY_NOT_FOUND,
                                         "result directory does not exist or is not a directory: " + directory);
  }
  std::vector<std::string> names;
  fs::directory_iterator it(directory, ec);
  for (;;) {
    // Covers the constructor as well as each increment. It must come before the end test, because
    // a failed increment also leaves the iterator at the end and the names so far would pass for
    // the full list.
    if (ec) {
      return make_error<std::vector<Plot>>(ResultStatus::PARSE_ERROR,
                                           "failed to scan result directory " + directory + ": " + ec.message());
    }
    if (it == fs::directory_iterator()) break;
    // Kept apart from ec, so that an entry whose status cannot be read is passed over without
    // ending the scan.
    std::error_code entry_ec;
    // is_regular_file follows links; subfolders, FIFOs and dangling links are passed over.
    if (it->is_regular_file(entry_ec) && !entry_ec) names.push_back(it->path().filename().string());
    it.increment(ec);
  }
  // Directory order is the file system's; the plots' order must not depend on it.
  std::sort(names.begin(), names.end());
  std::vector<Plot> plots;
  for (const std::string& name : names) {
    const std::string path = (fs::path(directory) / name).string();
    if (!parse::is_psf_ascii_file(path)) continue;
    PlotFileReader reader(path, name);
    bool not_psf = false;
    Result<Plot> plot = reader.read(not_psf);
    // One damaged file fails the whole folder, and the plots read before it are dropped.
    if (!plot.ok()) return make_error<std::vector<Plot>>(plot.status, std::move(plot.message));
    if (!not_psf) plots.push_back(std::move(plot.data));
  }
  return make_ok(std::move(plots));
}

}  // namespace

// The function is noexcept, so an exception that left it would end the program; allocation and
// library failures are turned into results here.
Result<std::vector<Plot>> read_psf_ascii_plots(const std::string& directory) noexcept {
  try {
    if (directory.empty()) {
      return make_error<std::vector<Plot>>(ResultStatus::INVALID_INPUT, "directory must not be empty");
    }
    return read_plots(directory);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and lose the
    // clearer message.
    return make_error<std::vector<Plot>>(ResultStatus::PARSE_ERROR, "out of memory reading " + directory);
  } catch (const std::exception& error) {
    return make_error<std::vector<Plot>>(ResultStatus::PARSE_ERROR,
                                         "failed to read " + directory + ": " + error.what());
  }
}

}  // namespace cvn
