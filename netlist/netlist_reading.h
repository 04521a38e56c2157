#pragma once

// One reading of a netlist and of every file it names: the one place where
// the host and the worker find a netlist's files, and where every later step
// (parameters, library lines, control sections, seed options, the case deck,
// the places in messages, the resume digest) takes them from. Each statement
// keeps its file and line.
//
// Which files a netlist names (the include rules):
//
// ngspice
//  1. The netlist is file 0; its first line is its title, never a statement.
//     Statements are read as read_ngspice_statements reads them (comment
//     lines and inline comments dropped, '+' lines joined).
//  2. `.include FILE` and `.inc FILE` (keyword in any case) name FILE wherever
//     they stand: at the top level, inside `.subckt`, inside a library
//     section, inside a control section and after `.end`.
//  3. `.lib FILE SECTION` names FILE, a library file (ngspice uses the one
//     section of it); `.lib NAME` opens a section and names no file.
//  4. FILE is the first word after the keyword, or the text between quotes
//     ('' or ""). A relative FILE is relative to the folder of the file whose
//     line names it (as that file was named, not through its links); "~/" is
//     the home folder.
//  5. Every file is read once, the first time a line names it (files are the
//     same when their real paths are), depth first in the order of the
//     lines: a named file's own lines name files in turn, to a depth of
//     kDeepestNamedFile.
//  6. A file that cannot be opened (missing, no permission) stays in the
//     reading with its errno: ngspice reports it when it loads the netlist.
//     One that is no regular file (a FIFO, a device, a folder) or is larger
//     than the limit fails the whole reading, naming the line that names it.
//     Nothing ever waits on a FIFO.
//
//  7. Input files: the files a deck reads while it runs are read too, after
//     the named files, each once: a quoted `file=`, `input_file=`,
//     `state_file=` or `init_file=` value (XSPICE filesource, d_source,
//     d_state, d_ram; PWL file=) in any statement, and the argument of a
//     control section's `source` and `load` (with `$inputdir` read as the
//     netlist's folder; one with another `$` is left out). A relative one is
//     relative to the netlist's folder, where ngspice finds it from a case's
//     folder (ngspice_input_files.h). Rule 6 holds for them too.
//
// Spectre: `include "FILE"` (any `section=NAME` after it) and
// `ahdl_include "FILE"` at the start of a line name FILE; rules 4 to 6 hold.
//
// The digest (what a resume key covers) is SHA-256 over the files in that
// order: "file\0" + decimal size + "\0" + bytes for a file read,
// "unreadable\0" + real path + "\0" + strerror text for one that is not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "netlist/netlist_file.h"
#include "netlist/netlist_parameters.h"
#include "netlist/ngspice_statements.h"

namespace cvn {

// The deepest chain of files naming files followed: deeper ones are loops or mistakes.
inline constexpr std::size_t kDeepestNamedFile = 16;

// How a file came into the reading.
enum class NetlistFileRole : std::int32_t {
  NETLIST = 0,  // the netlist itself
  INCLUDE = 1,  // named by `.include` / `.inc` (Spectre: `include`, `ahdl_include`)
  LIBRARY = 2,  // named by `.lib FILE SECTION`
  INPUT = 3,    // read by the deck while it runs (rule 7)
};

// One file of a reading.
struct NetlistSource {
  std::string path;       // as the simulator opens it: written path joined to the naming file's folder
  std::string real_path;  // symlinks resolved (lexically normal where it does not exist): its identity
  std::string text;       // its bytes; empty when it could not be read
  int read_errno = 0;     // 0 when read, else why not (ENOENT, EACCES, ...)
  NetlistFileRole role = NetlistFileRole::NETLIST;
  std::size_t named_by = 0;       // index of the file whose line names it (0 for the netlist)
  std::size_t named_at_line = 0;  // that line, 1-based; 0 for the netlist
  std::size_t depth = 0;          // 0 for the netlist, 1 for the files it names, ...
  // Whether its statements are part of the circuit as written: the netlist,
  // and each file a circuit file names with a top-level `.include` before its
  // first `.end` (a library file brings one section, which is the library's).
  bool in_circuit = false;
  // ngspice: its statements (lines 0-based as in NgspiceStatement); empty for Spectre.
  std::vector<NgspiceStatement> statements;
};

// A place in a reading: a file and a 1-based line of it.
struct NetlistPlace {
  std::size_t file = 0;  // index into NetlistReading::files
  std::size_t line = 0;  // 1-based
};

struct NetlistReading {
  SimulatorKind kind = SimulatorKind::NGSPICE;
  std::vector<NetlistSource> files;  // [0] is the netlist; then in the order of rule 5

  [[nodiscard]] const NetlistSource& netlist() const { return files.front(); }
  // "PATH line N", PATH left out for the netlist itself (its messages name it already).
  [[nodiscard]] std::string describe(const NetlistPlace& place) const;
};

// Reads the netlist at netlist_path and every file it names. The netlist is
// named by netlist_path as given (make it absolute first, so that the paths
// of the reading are). An unreadable netlist stays in the reading with its
// errno, as any file does. INVALID_INPUT for a file that is no regular file
// or is larger than largest_file_bytes: "PATH is a FIFO, not a regular
// file", prefixed for a named file with "NAMING-PATH line N (LINE): ".
[[nodiscard]] Result<NetlistReading> read_netlist(const std::string& netlist_path, SimulatorKind kind,
                                                  std::size_t largest_file_bytes = kLargestNetlistBytes);

// read_netlist for a netlist whose text is given (it is not read again); the
// files it names are read. Throws std::invalid_argument with the message of
// read_netlist.
[[nodiscard]] NetlistReading read_netlist_with_text(const std::string& netlist_path,
                                                    const std::string& netlist_text, SimulatorKind kind);

// read_netlist, throwing std::invalid_argument: "netlist not found: PATH",
// "cannot read netlist PATH: REASON", or read_netlist's message.
[[nodiscard]] NetlistReading read_netlist_or_throw(const std::string& netlist_path, SimulatorKind kind);

// The digest of the header's last paragraph, 64 hex digits.
[[nodiscard]] std::string netlist_digest(const NetlistReading& reading);

// A file's identity as the reading takes it (NetlistSource::real_path): its
// canonical path, as far as it exists, else the absolute path made plain.
[[nodiscard]] std::string real_path_of(const std::string& path);

// Whether the netlist holds nothing to simulate: no line but blanks, comment
// lines ('*', "//"), `.end` and (ngspice) its title.
[[nodiscard]] bool netlist_is_empty(const NetlistReading& reading);

// The netlist's parameters, for the check before a batch runs. ngspice: the
// top-level `.param` statements before the first `.end` of the netlist and of
// every file it includes at its top level (where the include stands),
// with their files; Spectre: the netlist's own `parameters`.
[[nodiscard]] std::vector<NetlistParameter> reading_parameters(const NetlistReading& reading);

// The netlist's own top-level `.lib FILE SECTION` lines (read_library_lines).
[[nodiscard]] std::vector<LibraryLine> reading_library_lines(const NetlistReading& reading);

// The `.control` lines of the circuit's files (in_circuit), in reading order.
[[nodiscard]] std::vector<NetlistPlace> control_section_places(const NetlistReading& reading);

// The top-level option statements with a `seed=` of the circuit's files, before
// the netlist's first `.end`, in reading order.
[[nodiscard]] std::vector<NetlistPlace> seed_option_places(const NetlistReading& reading);

// The input files a statement reads (rule 7), as written, unquoted, with
// `$inputdir/` taken off.
[[nodiscard]] std::vector<std::string> input_files_of(const NgspiceStatement& statement);

// The first argument of an include or library line's text after its
// keyword: the text between quotes, or the first word.
[[nodiscard]] std::string named_file_of(const std::string& statement_text);

// Where "seed = value" begins and ends in an option statement's text; begin
// is npos when it has none.
[[nodiscard]] std::pair<std::size_t, std::size_t> seed_assignment(const std::string& option_text);

// `.option`, `.options` or `.opt`.
[[nodiscard]] bool is_option_statement(const NgspiceStatement& statement) noexcept;

}  // namespace cvn
