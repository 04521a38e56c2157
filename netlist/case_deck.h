#pragma once

// The user's ngspice netlist as the worker gives it to ngspice for each case,
// so that ngspice reads and runs it as `ngspice -b` reads and runs the file:
// every physical line is passed on as written (continuation lines, comments,
// `.meas` and `.control` sections, and the lines after `.end`, which ngspice
// reads too) except these:
//
// - a top-level `.param` statement that declares a parameter of the case is
//   written in its first line with the case's values in place (so that
//   expressions using them, b={2*a}, see the case's values), its other lines
//   become comment lines; an included file (`.include`, `.inc`) that declares
//   one is written in place of its include line, treated the same way;
// - a `.lib FILE SECTION` line gets the case's section, and the relative
//   paths of `.include` and `.lib` lines are made absolute: each case runs in
//   a folder of its own, so that the files the netlist writes land there;
// - given a folder for them, a `.lib FILE SECTION` line whose FILE was read
//   and has that section reads a library of that section alone
//   (SectionLibrary), its includes made absolute and a nested `.lib` line
//   in it reading a section library in turn: ngspice, given FILE, reads
//   every section of it and all that each section includes before it keeps
//   the one named, which for a PDK's corner library is twenty times the
//   work of the one section (4.2 s against 0.2 s for a sky130 corner), for
//   the same circuit. A library whose includes name a missing file in any
//   section stays as it is, since ngspice then fails the load whichever
//   section is named. (The section's lines written into the deck itself
//   would load as fast, but a circuit rebuilt from such a deck, `mc_source`
//   in a forked process, takes twice as long as from a `.lib` line.);
// - `.end` lines become comments and one `.end` closes the deck;
// - the case's temperature and seed are appended as `.temp` and
//   `.option seed=` lines (the netlist's own `.temp` statements become
//   comments, and a `seed=` of its option statements, or of an included
//   file's, which is then written in place of its include line, is taken
//   out: ngspice would take the first seed it reads); a case without a seed
//   keeps the netlist's own;
// - a blank line becomes a comment line: ngspice counts no blank line it is
//   given, and would number the lines after it one less than the file;
// - the control sections are wrapped into one block (`repeat 1 ... end`, in
//   two sections of our own, before the first line that may bring a control
//   section and at the end), and the worker defines `quit` as a jump to its
//   end: a testbench's quit ends its case, not the worker.
//
// Lines keep their numbers up to the first control section or include, so
// that ngspice's "line N" messages match the user's file there; after it
// name_user_lines says which line of which file ngspice means.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/netlist_reading.h"
#include "netlist/ngspice_statements.h"

namespace cvn {

// The label that `quit` jumps to, and the line the deck then prints.
inline constexpr const char* kDeckQuitLabel = "corvantide_quit";
inline constexpr const char* kDeckQuitMarker = "corvantide: the control section ended with quit";
// The command that makes `quit` (and `exit`, which ngspice aliases to it)
// jump to the end of the wrapped control block.
inline constexpr const char* kDeckQuitAlias = "alias quit goto corvantide_quit";

// A library of one section that a case's deck reads in place of the file a
// `.lib` line names: its path (in the folder given, named by its content,
// so that equal ones are one file and a changed one never takes the place
// of another that a running ngspice has read) and its text.
struct SectionLibrary {
  std::string path;
  std::string text;
};

// Where a line of a case's deck comes from: a file and its 1-based line; line
// 0 for the lines the deck adds of its own.
struct DeckLineOrigin {
  std::string path;
  std::size_t line = 0;
};

class CaseDeck {
 public:
  // The netlist of a reading (netlist_reading.h), whose netlist path is
  // absolute: relative include paths are made absolute against its folders.
  explicit CaseDeck(const NetlistReading& reading);
  // Reads the files a netlist with this text and absolute path includes.
  CaseDeck(const std::string& netlist_text, const std::string& netlist_path);

  // The lines for ngSpice_Circ for a case. Values are written with 17
  // significant digits, so each reaches ngspice's parser as the same double.
  // Throws std::invalid_argument for a library choice that names no line.
  // With origins, also where each line comes from (origins[i] for line i + 1).
  // With a library folder (absolute) and libraries, the deck's `.lib` lines
  // read section libraries there, which the caller writes before ngspice
  // reads the deck.
  [[nodiscard]] std::vector<std::string> lines_for(const CaseChoices& choices,
                                                   std::vector<DeckLineOrigin>* origins = nullptr,
                                                   const std::string& library_folder = std::string(),
                                                   std::vector<SectionLibrary>* libraries = nullptr) const;

  // The netlist's path, as its reading named it.
  [[nodiscard]] const std::string& netlist_path() const noexcept { return sources_.front().path; }
  // Whether the netlist or a file it includes has a control section.
  [[nodiscard]] bool has_control() const noexcept { return has_control_; }
  // Whether it has `.print`, `.plot`, `.four` or `.meas` lines: after its
  // control section, `ngspice -b` runs the netlist's analyses only then.
  [[nodiscard]] bool has_dot_outputs() const noexcept { return has_dot_outputs_; }
  // Top-level analysis statements (.ac, .tran, ...) before the first `.end`.
  [[nodiscard]] std::size_t analysis_count() const noexcept { return analysis_count_; }
  // `.option seed=` or `.options ... seed=` statements of the netlist and the
  // files it includes, as "PATH line N".
  [[nodiscard]] const std::vector<std::string>& seed_option_places() const noexcept {
    return seed_option_places_;
  }

 private:
  // The netlist (first) and each file it includes.
  struct Source {
    std::string path;
    std::string real_path;  // its identity, as the reading found it
    std::string folder;
    std::vector<std::string> lines;  // the physical lines
    std::vector<NgspiceStatement> statements;
    std::map<std::size_t, std::size_t> includes;  // .include statement -> the source it reads
    std::set<std::string> declared;  // parameters it declares, itself or through its includes
    bool sets_seed = false;           // a seed option of its own or of its includes
    bool holds_control = false;       // a control section of its own or of its includes
    bool includes_missing = false;    // a library whose includes, in any section, name a missing file
  };
  struct DeckLine {
    std::string text;
    DeckLineOrigin origin;
  };
  [[nodiscard]] static Source make_source(const std::string& path, const std::string& text,
                                          bool has_title);
  void find_includes(Source& source) const;
  // Where section libraries go, for one deck.
  struct LibraryTarget {
    std::string folder;
    std::vector<SectionLibrary>* libraries = nullptr;
  };
  [[nodiscard]] std::vector<DeckLine> source_lines(std::size_t index, const CaseChoices& choices,
                                                   std::vector<bool>& library_used, std::size_t depth,
                                                   const LibraryTarget* target) const;
  // The path of the section library for a `.lib PATH SECTION` line, "" when there is none.
  [[nodiscard]] std::string section_library(const std::string& path, const std::string& section,
                                            std::size_t depth, const LibraryTarget& target) const;

  std::vector<Source> sources_;
  std::vector<Source> libraries_;  // the files `.lib FILE SECTION` lines name
  std::size_t wrapper_line_ = 0;  // where the opening section goes; 0: no wrapper
  bool has_control_ = false;
  bool has_dot_outputs_ = false;
  std::size_t analysis_count_ = 0;
  std::vector<std::string> seed_option_places_;
};

// ngspice's message with each "line N" of the deck that is not line N of the
// netlist told as the user wrote it, as `ngspice -b` tells it: "Error on line
// 13" becomes "Error on line 10", or "Error on line 3 of /pdk/models.inc" for
// a line of an included file written into the deck. The lines the deck adds
// of its own are left as they are.
[[nodiscard]] std::string name_user_lines(const std::string& message, const std::vector<DeckLineOrigin>& origins,
                                          const std::string& netlist_path);

// "%.17e" text of a value.
[[nodiscard]] std::string deck_number_text(double value);

}  // namespace cvn
