/*
 * Reads a netlist together with the files it names into one flat list and answers questions about
 * that list. Entry 0 is the netlist; the files it names follow depth first, each pointing back to
 * the file and line that named it, and for ngspice the input files of the statements come last.
 * Reader builds the list, and the functions after it work from the stored texts and statements
 * without opening a file again. A file that cannot be opened or read stays in the list with its
 * errno, while one of the wrong kind or too large fails the whole reading.
 */
#include "netlist/netlist_reading.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/sha256.h"

namespace cvn {
namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The physical line (0-based) of a text, trimmed, for messages.
std::string physical_line(const std::string& text, std::size_t line) {
  std::size_t begin = 0;
  // Steps over one line feed per line; a text with fewer lines leaves begin at npos and the result
  // is empty.
  for (std::size_t n = 0; n < line && begin != std::string::npos; ++n) {
    begin = text.find('\n', begin);
    if (begin != std::string::npos) ++begin;
  }
  if (begin == std::string::npos) return {};
  const std::size_t end = text.find('\n', begin);
  return trim_space(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

}  // namespace

// Gives each file one identity, whichever way its path is written. weakly_canonical resolves links
// in the part of the path that exists and accepts a missing rest, so a file that is not there has
// an identity too. If it fails, the absolute path is tidied by its text alone.
std::string real_path_of(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  if (!error) return canonical.string();
  return std::filesystem::absolute(path, error).lexically_normal().string();
}

namespace {

// Joins a written path to the folder of the file that names it (rule 4).
std::string join_named_path(const std::string& naming_path, const std::string& written) {
  // Only "~/" is expanded, and only with HOME set; any other '~' path passes through
  // resolve_include as written.
  if (written.size() >= 2 && written[0] == '~' && written[1] == '/') {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + written.substr(1);
  }
  return resolve_include(folder_of_path(naming_path), written);
}

// Looks the path up again after a failed read, purely to word the message; stat follows links, so
// the target is what gets described.
std::string kind_of_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "not a regular file";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISCHR(info.st_mode)) return "a character device";
  if (S_ISBLK(info.st_mode)) return "a block device";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "not a regular file";
}

// A line that names a file: its place and what it names.
struct NamingLine {
  std::size_t line = 0;  // 0-based physical line
  std::string written;
  NetlistFileRole role = NetlistFileRole::INCLUDE;
  bool in_circuit = false;  // a top-level .include before the file's first .end
};

// Lists the naming lines of the whole file. An include after .end or inside a subcircuit is still
// listed, so its file is read, but in_circuit is false and its parameters and options do not
// count.
std::vector<NamingLine> ngspice_naming_lines(const std::vector<NgspiceStatement>& statements) {
  std::vector<NamingLine> found;
  bool ended = false;
  for (const NgspiceStatement& statement : statements) {
    const std::string& keyword = statement.keyword;
    if (keyword == ".end") ended = true;
    const bool include = keyword == ".include" || keyword == ".inc";
    if (!include && keyword != ".lib") continue;
    const std::string rest = trim_space(statement.text.substr(keyword.size()));
    std::string written = named_file_of(rest);
    if (written.empty()) continue;
    if (!include) {
      // ".lib NAME" opens a section; ".lib FILE SECTION" names a library file.
      std::size_t after = rest[0] == '"' || rest[0] == '\'' ? rest.find(rest[0], 1) : rest.find_first_of(" \t");
      // after is the closing quote or the first blank. In "'m.lib' tt" it is 6 and " tt" follows,
      // so a file is named; with nothing behind it the line opens a section, and with npos there
      // is only one word.
      if (after == std::string::npos || trim_space(rest.substr(after + 1)).empty()) continue;
    }
    found.push_back(NamingLine{statement.first_line, std::move(written),
                               include ? NetlistFileRole::INCLUDE : NetlistFileRole::LIBRARY,
                               include && statement.top_level && !ended});
  }
  return found;
}

std::vector<NamingLine> spectre_naming_lines(const std::string& text) {
  std::vector<NamingLine> found;
  std::istringstream stream(text);
  std::string line;
  for (std::size_t number = 0; std::getline(stream, line); ++number) {
    const std::string trimmed = trim_space(line);
    for (const char* keyword : {"include", "ahdl_include"}) {
      const std::size_t length = std::strlen(keyword);
      // The keyword must start the line and be followed by a space, so "ahdl_include" is not taken
      // for "include", nor is a longer word that begins with either.
      if (trimmed.compare(0, length, keyword) != 0 || trimmed.size() <= length ||
          !is_space(trimmed[length])) {
        continue;
      }
      std::string written = named_file_of(trim_space(trimmed.substr(length)));
      if (!written.empty()) found.push_back(NamingLine{number, std::move(written), NetlistFileRole::INCLUDE, true});
    }
  }
  return found;
}

// Builds the reading by recursion. Call add once for the netlist, then add_input_files if wanted,
// and take reading_ only if both returned true; after false, error_ holds the message. seen_ has
// the real path of every file met so far, so a file gets one entry at most.
class Reader {
 public:
  Reader(SimulatorKind kind, std::size_t largest_file_bytes) : largest_(largest_file_bytes) {
    reading_.kind = kind;
  }

  // Adds a file (and, depth first, the files it names). False with error_ set
  // when a file is no regular file or too large.
  bool add(NetlistSource source, const std::string* given_text) {
    source.real_path = real_path_of(source.path);
    // The path is recorded before the file is read, which ends the recursion for files that
    // include themselves or each other. A repeat counts as success but adds no entry, so not every
    // naming line has one.
    if (!seen_.insert(source.real_path).second) return true;
    if (given_text != nullptr) {
      source.text = *given_text;
    } else if (!read_netlist_file(source.path, &source.text, largest_)) {
      const int error = errno;
      // These errors mean that the path is no regular file or is too large; ENXIO is what opening
      // a socket gives on Linux. Others, such as ENOENT, are stored in the entry for the caller to
      // judge.
      if (error == EINVAL || error == EFBIG || error == ENXIO) {
        error_ = refusal(source, error);
        return false;
      }
      source.read_errno = error;
      // A read that failed midway may have left part of the file in text.
      source.text.clear();
    }
    // Input files are data and are not parsed, so they have no statements.
    if (reading_.kind == SimulatorKind::NGSPICE && source.read_errno == 0 &&
        source.role != NetlistFileRole::INPUT) {
      source.statements = read_ngspice_statements(source.text, source.role == NetlistFileRole::NETLIST).statements;
    }
    const std::size_t index = reading_.files.size();
    reading_.files.push_back(std::move(source));
    const NetlistSource& added = reading_.files[index];
    // A file at the deepest level is kept in the list, but the files it names are not followed.
    if (added.read_errno != 0 || added.depth >= kDeepestNamedFile) return true;
    const std::vector<NamingLine> lines = reading_.kind == SimulatorKind::NGSPICE
                                              ? ngspice_naming_lines(added.statements)
                                              : spectre_naming_lines(added.text);
    for (const NamingLine& line : lines) {
      // Fetched anew by index on each round: the recursive add appends to files, which may move
      // its elements and leave older references dangling. For the same reason added is not used
      // once the loop has begun.
      const NetlistSource& naming = reading_.files[index];
      NetlistSource named;
      named.path = join_named_path(naming.path, line.written);
      named.role = line.role;
      named.named_by = index;
      named.named_at_line = line.line + 1;
      named.depth = naming.depth + 1;
      // Holds only if every step of the chain does: a file included from within a subcircuit makes
      // all files below it false as well.
      named.in_circuit = naming.in_circuit && line.in_circuit;
      if (!add(std::move(named), nullptr)) return false;
    }
    return true;
  }

  // source is not in the list yet, but the file that names it is, so its line can be quoted. The
  // netlist itself has no such line and gets the bare reason.
  [[nodiscard]] std::string refusal(const NetlistSource& source, int error) const {
    std::string what = source.real_path + " is " +
                       (error == EFBIG ? "larger than " + std::to_string(largest_ >> 20) +
                                             " MiB, the limit for a netlist and the files it includes"
                                       : kind_of_file(source.path) + ", not a regular file");
    if (source.role == NetlistFileRole::NETLIST) return what;
    const NetlistSource& naming = reading_.files[source.named_by];
    return naming.real_path + " line " + std::to_string(source.named_at_line) + " (" +
           physical_line(naming.text, source.named_at_line - 1) + "): " + what;
  }

  // Rule 7: the input files of every statement read so far, once each.
  bool add_input_files() {
    // A copy, not a reference, since add may move the entries of files.
    const std::string netlist_path = reading_.files.front().path;
    // The count is fixed before the loop, because add appends the input files to the same list and
    // they need no visit.
    const std::size_t named = reading_.files.size();
    for (std::size_t index = 0; index < named; ++index) {
      if (reading_.files[index].role == NetlistFileRole::LIBRARY) continue;
      // Copied because add may reallocate files while these statements are still being walked.
      const std::vector<NgspiceStatement> statements = reading_.files[index].statements;
      for (const NgspiceStatement& statement : statements) {
        for (const std::string& written : input_files_of(statement)) {
          NetlistSource input;
          // Input paths are joined to the folder of the netlist, even when an included file in
          // another folder names them.
          input.path = join_named_path(netlist_path, written);
          input.role = NetlistFileRole::INPUT;
          input.named_by = index;
          input.named_at_line = statement.first_line + 1;
          input.depth = kDeepestNamedFile;  // names nothing in turn
          if (!add(std::move(input), nullptr)) return false;
        }
      }
    }
    return true;
  }

  NetlistReading reading_;
  std::string error_;

 private:
  std::size_t largest_;
  std::set<std::string> seen_;
};

Result<NetlistReading> read(const std::string& netlist_path, const std::string* text, SimulatorKind kind,
                            std::size_t largest_file_bytes) {
  Reader reader(kind, largest_file_bytes);
  NetlistSource netlist;
  netlist.path = netlist_path;
  netlist.in_circuit = true;
  // The order matters: add_input_files starts from the front entry, which exists only once add has
  // stored the netlist. With text null the netlist comes from disk, otherwise the given text
  // stands in for it.
  if (!reader.add(std::move(netlist), text) ||
      (kind == SimulatorKind::NGSPICE && !reader.add_input_files())) {
    return make_error<NetlistReading>(ResultStatus::INVALID_INPUT, reader.error_);
  }
  return make_ok(std::move(reader.reading_));
}

// The index of the file that line `line` (1-based) of file `file` names, or npos.
std::size_t file_named_at(const NetlistReading& reading, std::size_t file, std::size_t line) {
  // A named file is appended after the one that names it, so the search can start behind file.
  for (std::size_t i = file + 1; i < reading.files.size(); ++i) {
    if (reading.files[i].named_by == file && reading.files[i].named_at_line == line) return i;
  }
  return std::string::npos;
}

// Follows includes at the place where they stand, so declarations are merged in reading order.
// With a=1, then an include that sets a=2, then a=3, the default is "3" and the first redefinition
// is the one in the included file.
void read_parameters_of(const NetlistReading& reading, std::size_t file,
                        std::vector<NetlistParameter>& parameters) {
  const NetlistSource& source = reading.files[file];
  const std::string label = file == 0 ? std::string() : source.path;
  for (const NgspiceStatement& statement : source.statements) {
    // Ends this file only; the file that included it goes on with its next statement.
    if (statement.keyword == ".end") break;
    if (!statement.top_level) continue;
    if (statement.keyword == ".param") {
      add_parameter_assignments(statement.text.substr(statement.keyword.size()), true,
                                statement.first_line + 1, label, parameters);
    } else if (statement.keyword == ".include" || statement.keyword == ".inc") {
      const std::size_t named = file_named_at(reading, file, statement.first_line + 1);
      // npos means that the line added no entry, for instance because the file was named earlier;
      // its parameters are then taken at that earlier place alone.
      if (named != std::string::npos && reading.files[named].in_circuit) {
        read_parameters_of(reading, named, parameters);
      }
    }
  }
}

}  // namespace

std::string NetlistReading::describe(const NetlistPlace& place) const {
  const std::string line = "line " + std::to_string(place.line);
  // The netlist itself, or an index outside the list, is described by the line number alone.
  return place.file == 0 || place.file >= files.size() ? line : files[place.file].path + " " + line;
}

Result<NetlistReading> read_netlist(const std::string& netlist_path, SimulatorKind kind,
                                    std::size_t largest_file_bytes) {
  return read(netlist_path, nullptr, kind, largest_file_bytes);
}

// Only the netlist's own text is given; the files it names are still read from disk, relative to
// netlist_path.
NetlistReading read_netlist_with_text(const std::string& netlist_path, const std::string& netlist_text,
                                      SimulatorKind kind) {
  Result<NetlistReading> reading = read(netlist_path, &netlist_text, kind, kLargestNetlistBytes);
  if (!reading.ok()) throw std::invalid_argument(reading.message);
  return std::move(reading.data);
}

NetlistReading read_netlist_or_throw(const std::string& netlist_path, SimulatorKind kind) {
  if (netlist_path.empty()) throw std::invalid_argument("netlist_path must not be empty");
  Result<NetlistReading> reading = read_netlist(netlist_path, kind);
  if (!reading.ok()) throw std::invalid_argument(reading.message);
  // A netlist that could not be read still gives an ok result, with the errno in its entry, so it
  // has to be checked separately.
  const int error = reading.data.netlist().read_errno;
  if (error == ENOENT) throw std::invalid_argument("netlist not found: " + netlist_path);
  if (error != 0) {
    throw std::invalid_argument("cannot read netlist " + netlist_path + ": " + std::strerror(error));
  }
  return std::move(reading.data);
}

// Covers the files in list order. The size goes in before each text, so that "ab" followed by "c"
// does not hash like "a" followed by "bc". A readable file adds no path, so the same contents in
// another folder give the same digest; an unreadable one adds its path and error text, so the
// digest changes once it can be read.
std::string netlist_digest(const NetlistReading& reading) {
  Sha256 digest;
  for (const NetlistSource& file : reading.files) {
    if (file.read_errno != 0) {
      // The length is given because a view made from the bare literal would stop before the zero
      // byte: 10 letters and the zero make 11.
      digest.update(std::string_view("unreadable\0", 11));
      digest.update(file.real_path);
      digest.update(std::string_view("\0", 1));
      digest.update(std::strerror(file.read_errno));
    } else {
      digest.update(std::string_view("file\0", 5));
      digest.update(std::to_string(file.text.size()));
      digest.update(std::string_view("\0", 1));
      digest.update(file.text);
    }
  }
  return digest.hex_digest();
}

bool netlist_is_empty(const NetlistReading& reading) {
  std::istringstream stream(reading.netlist().text);
  std::string line;
  // The first line of an ngspice netlist is its title and is skipped whatever it says. "title", "*
  // note", ".end" is therefore empty for ngspice, but not for Spectre, where the first line
  // counts.
  bool first = reading.kind == SimulatorKind::NGSPICE;
  while (std::getline(stream, line)) {
    if (first) {
      first = false;
      continue;
    }
    const std::string trimmed = trim_space(line);
    if (trimmed.empty() || trimmed[0] == '*' || trimmed.compare(0, 2, "//") == 0) continue;
    if (lower_ascii(trimmed) == ".end") continue;
    return false;
  }
  return true;
}

std::vector<NetlistParameter> reading_parameters(const NetlistReading& reading) {
  // For Spectre only the netlist's own text is searched, not the files it includes.
  if (reading.kind == SimulatorKind::SPECTRE) {
    return read_netlist_parameters(reading.netlist().text, SimulatorKind::SPECTRE);
  }
  std::vector<NetlistParameter> parameters;
  read_parameters_of(reading, 0, parameters);
  return parameters;
}

std::vector<LibraryLine> reading_library_lines(const NetlistReading& reading) {
  if (reading.kind == SimulatorKind::SPECTRE) return {};
  // Library lines written in included files are not listed; only the netlist's own text is
  // searched.
  return read_library_lines(reading.netlist().text);
}

// Does not stop at .end, unlike seed_option_places, so a control section behind it is reported
// too.
std::vector<NetlistPlace> control_section_places(const NetlistReading& reading) {
  std::vector<NetlistPlace> places;
  for (std::size_t i = 0; i < reading.files.size(); ++i) {
    if (!reading.files[i].in_circuit) continue;
    for (const NgspiceStatement& statement : reading.files[i].statements) {
      if (statement.keyword == ".control") places.push_back(NetlistPlace{i, statement.first_line + 1});
    }
  }
  return places;
}

std::vector<NetlistPlace> seed_option_places(const NetlistReading& reading) {
  std::vector<NetlistPlace> places;
  for (std::size_t i = 0; i < reading.files.size(); ++i) {
    if (!reading.files[i].in_circuit) continue;
    for (const NgspiceStatement& statement : reading.files[i].statements) {
      if (statement.keyword == ".end") break;
      // Options inside a subcircuit are passed over, as are those of files that are not part of
      // the circuit.
      if (!statement.top_level || !is_option_statement(statement)) continue;
      if (seed_assignment(statement.text).first == std::string::npos) continue;
      places.push_back(NetlistPlace{i, statement.first_line + 1});
    }
  }
  return places;
}

// Knows two forms: in a control section the argument of source or load, elsewhere a quoted value
// after one of the keys below. The paths are returned as written, for the caller to join to a
// folder.
std::vector<std::string> input_files_of(const NgspiceStatement& statement) {
  std::vector<std::string> files;
  auto add = [&files](std::string written) {
    // "$inputdir/" is 10 characters long; without it the path is relative and gets joined to the
    // netlist's folder. A path with any other '$' depends on a variable not known here and is
    // dropped.
    if (written.compare(0, 10, "$inputdir/") == 0) written = written.substr(10);
    if (!written.empty() && written.find('$') == std::string::npos) files.push_back(std::move(written));
  };
  if (statement.in_control) {
    if (statement.keyword == "source" || statement.keyword == "load") {
      add(named_file_of(trim_space(statement.text.substr(statement.keyword.size()))));
    }
    return files;
  }
  // Keys are searched in the lowered copy while paths are cut from the original, which keeps their
  // case; the offsets fit only as long as lowering keeps the length.
  const std::string lowered = lower_ascii(statement.text);
  for (const char* key : {"file", "input_file", "state_file", "init_file"}) {
    const std::size_t length = std::strlen(key);
    for (std::size_t at = lowered.find(key); at != std::string::npos; at = lowered.find(key, at + 1)) {
      // The key must start a word. In input_file="a.txt" the key "file" is also found, but the '_'
      // before it rules that match out, so the path is added once.
      const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(lowered[at - 1])) ||
                                       lowered[at - 1] == '_');
      std::size_t next = at + length;
      while (next < lowered.size() && is_space(lowered[next])) ++next;
      if (!starts || next >= lowered.size() || lowered[next] != '=') continue;
      ++next;
      while (next < lowered.size() && is_space(lowered[next])) ++next;
      // Only a quoted value is taken as a path; a bare word after the '=' is ignored.
      if (next < lowered.size() && (lowered[next] == '"' || lowered[next] == '\'')) {
        add(named_file_of(statement.text.substr(next)));
      }
    }
  }
  return files;
}

// Expects trimmed text, as a leading blank would give an empty name. A quoted name runs to the
// matching quote and may contain blanks; if that quote is missing, the rest of the text is taken.
std::string named_file_of(const std::string& text) {
  if (text.empty()) return {};
  if (text[0] == '"' || text[0] == '\'') {
    const std::size_t end = text.find(text[0], 1);
    return end == std::string::npos ? text.substr(1) : text.substr(1, end - 1);
  }
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(0, end);
}

// Returns the half-open range of the first seed assignment, or npos twice. In ".option seed=12
// x=1" the word starts at 8 and the value ends before 15, so the result is {8, 15}.
std::pair<std::size_t, std::size_t> seed_assignment(const std::string& text) {
  const std::string lowered = lower_ascii(text);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = lowered.find("seed");
  while (at != std::string::npos) {
    std::size_t next = at + 4;
    while (next < lowered.size() && blank(lowered[next])) ++next;
    // A word that merely ends in "seed", such as "myseed=1", does not count; a comma separates
    // options just as a blank does.
    const bool starts_word = at == 0 || blank(lowered[at - 1]) || lowered[at - 1] == ',';
    if (starts_word && next < lowered.size() && lowered[next] == '=') {
      ++next;
      while (next < lowered.size() && blank(lowered[next])) ++next;
      while (next < lowered.size() && !blank(lowered[next]) && lowered[next] != ',') ++next;
      return {at, next};
    }
    at = lowered.find("seed", at + 1);
  }
  return {std::string::npos, std::string::npos};
}

// The comparison is exact, so it relies on the keyword being stored in lower case.
bool is_option_statement(const NgspiceStatement& statement) noexcept {
  return statement.keyword == ".option" || statement.keyword == ".options" || statement.keyword == ".opt";
}

}  // namespace cvn
