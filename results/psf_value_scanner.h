#pragma once

// The single pass over a PSF ASCII file that the four readers share. It
// hands out the valid value lines of the VALUE section, up to the line END.
//
// Sections. A trimmed line "VALUE" starts the value section, which lasts to
// the end; a trimmed line "END" ends the scan wherever it stands. Other lines
// before VALUE are skipped, except in the TRACE section, where only group
// declarations are read (below). In the value section, lines that are not
// value lines are skipped.
//
// Trace groups. Newer files declare the traces of a swept analysis as a group:
//   TRACE
//   "group" GROUP 3
//   "a" "V"
//   "b" "V"
//   "c" "V"
// and write each point as one named row for the first member followed by one
// unnamed row per further member, in declaration order:
//   "group" (1 2)
//   (3 4)
//   (5 6)
// The scanner is told the names the reader looks for; when such a name is a
// group member, the member's value is handed out as an entry of that name,
// after the group row itself. Files without groups read exactly as if the
// scanner did not know of them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "results/line_reader.h"
#include "results/psf_value_line.h"

namespace cvn::parse {

class PsfValueScanner {
 public:
  // member_names: the names to look up in the groups; they must outlive the scanner.
  explicit PsfValueScanner(std::vector<std::string_view> member_names);

  // Opens the file; false when it cannot be opened.
  [[nodiscard]] bool open(const std::string& path) noexcept;

  // The next value entry, or false at END, at the end of the file or on a
  // read error (which ends the scan like the end of the file). The entry's
  // name is valid up to the next call.
  [[nodiscard]] bool next(PsfValueView& entry);

 private:
  struct Hit {
    std::size_t position;   // 0: the group row itself
    std::string_view name;  // the member's name, as looked for
  };
  struct Group {
    std::string name;
    std::size_t declared = 0;  // members the declaration announces
    std::size_t size = 0;      // members listed so far
    std::vector<Hit> hits;
  };

  void read_trace_line(std::string_view line);
  void close_group();
  [[nodiscard]] bool emit_pending(PsfValueView& entry) noexcept;

  std::vector<std::string_view> member_names_;
  LineReader reader_;
  bool in_value_ = false;
  bool in_trace_ = false;
  bool ended_ = false;
  std::size_t prop_depth_ = 0;
  bool group_open_ = false;   // the last group of groups_ still takes members
  std::vector<Group> groups_;  // groups holding a looked-for member

  // The group whose unnamed rows are being read, and the row within it.
  const Group* active_ = nullptr;
  std::size_t position_ = 0;
  // Member entries still to hand out for the current row.
  PsfValueView pending_value_;
  std::size_t pending_next_ = 0;
  bool pending_ = false;
};

}  // namespace cvn::parse
