/*
 * Turns an ngspice netlist and the files it includes into the lines that one case runs.
 * Construction parses the sources, links include statements to them and spreads through those
 * links which parameters, seeds and control sections each source holds; building a deck only reads
 * that state, so one object serves many cases. For a case, changed statements are mapped to new
 * lines and the rest copied, recursing into includes that must be written in place, while single
 * sections are cut out of library files. Each deck line carries its origin, from which ngspice's
 * messages get the user's line numbers back.
 */
#include "netlist/case_deck.h"

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "core/sha256.h"
#include "netlist/netlist_parameters.h"
#include "netlist/netlist_reading.h"

namespace cvn {
namespace {

// The words are compared exactly, so a statement's keyword must be in lower case to match.
constexpr std::array<std::string_view, 11> kAnalyses = {
    ".ac", ".dc", ".tran", ".op", ".noise", ".tf", ".sens", ".pz", ".disto", ".sp", ".pss"};
constexpr std::array<std::string_view, 6> kDotOutputs = {".print", ".plot", ".four",
                                                          ".fourier", ".meas", ".measure"};

template <std::size_t N>
bool is_one_of(const std::string& keyword, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (keyword == word) return true;
  }
  return false;
}

// This takes in both forms of .lib, the line that names a file and the line that opens a section.
// Callers tell them apart by the number of words.
bool is_include(const NgspiceStatement& statement) {
  return statement.keyword == ".include" || statement.keyword == ".inc" ||
         statement.keyword == ".lib";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // Even an empty text has one line, so a source's lines are never empty.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::string unquoted(const std::string& path) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (path.size() >= 2 && (path.front() == '"' || path.front() == '\'') && path.back() == path.front()) {
    return path.substr(1, path.size() - 2);
  }
  return path;
}

}  // namespace

std::string name_user_lines(const std::string& message, const std::vector<DeckLineOrigin>& origins,
                            const std::string& netlist_path) {
  static constexpr std::string_view kLine = "line ";
  std::string named;
  std::size_t copied = 0;
  // The search runs over the original message, not the rewritten text, so a number put in is never
  // translated a second time.
  for (std::size_t at = message.find(kLine); at != std::string::npos; at = message.find(kLine, at + 1)) {
    std::size_t end = at + kLine.size();
    std::size_t number = 0;
    // At most nine digits are read, which keeps the number below 1000000000 and clear of overflow.
    while (end < message.size() && message[end] >= '0' && message[end] <= '9' && end - at < kLine.size() + 9) {
      number = number * 10 + static_cast<std::size_t>(message[end] - '0');
      ++end;
    }
    if (end == at + kLine.size() || number == 0 || number > origins.size()) continue;
    const DeckLineOrigin& origin = origins[number - 1];
    if (origin.line == 0 || (origin.path == netlist_path && origin.line == number)) continue;
    named += message.substr(copied, at + kLine.size() - copied);
    named += std::to_string(origin.line);
    if (origin.path != netlist_path) named += " of " + origin.path;
    copied = end;
  }
  return named + message.substr(copied);
}

std::string deck_number_text(double value) {
  char buffer[64];
  // Seventeen digits after the point are enough for any finite double to read back unchanged: 0.1
  // becomes "1.00000000000000006e-01". The longest such text has 25 characters, well within the
  // buffer.
  std::snprintf(buffer, sizeof buffer, "%.17e", value);
  return buffer;
}

CaseDeck::CaseDeck(const std::string& netlist_text, const std::string& netlist_path)
    : CaseDeck(read_netlist_with_text(netlist_path, netlist_text, SimulatorKind::NGSPICE)) {}

CaseDeck::CaseDeck(const NetlistReading& reading) {
  // The netlist and the files it includes, and apart the library files, whose sections
  // the deck reads on their own; input files are read by ngspice itself.
  for (const NetlistSource& file : reading.files) {
    // A file that could not be read gets no source, so a line including it is never written in
    // place and stays an include line.
    if (file.role == NetlistFileRole::INPUT || file.read_errno != 0) continue;
    if (file.role == NetlistFileRole::LIBRARY) {
      libraries_.push_back(make_source(file.path, file.text, false));
      libraries_.back().real_path = file.real_path;
      // ngspice reads the includes of every section, and a missing one fails the load.
      for (const NetlistSource& named : reading.files) {
        if (named.read_errno == 0 || named.role != NetlistFileRole::INCLUDE) continue;
        // Follows the chain of includes up to the file that began it. If library 2 includes file 3
        // and that includes the missing file 4, the index goes from 3 to 2 and stops there, as 2
        // is not an include.
        std::size_t by = named.named_by;
        while (by != 0 && reading.files[by].role == NetlistFileRole::INCLUDE) by = reading.files[by].named_by;
        if (reading.files[by].real_path == file.real_path) libraries_.back().includes_missing = true;
      }
      continue;
    }
    sources_.push_back(make_source(file.path, file.text, file.role == NetlistFileRole::NETLIST));
  }
  // Includes are stored as indexes into sources_, so this has to wait until all sources are in
  // place.
  for (Source& source : sources_) find_includes(source);
  // Which sources declare a parameter, set a seed or hold a control section themselves or through
  // their includes.
  for (std::size_t pass = 0; pass < sources_.size(); ++pass) {
    for (Source& source : sources_) {
      for (const auto& [statement, included] : source.includes) {
        (void)statement;
        // The set is copied because a file that includes itself would otherwise insert into the
        // very set being read.
        const std::set<std::string> names = sources_[included].declared;
        source.declared.insert(names.begin(), names.end());
        source.sets_seed = source.sets_seed || sources_[included].sets_seed;
        source.holds_control = source.holds_control || sources_[included].holds_control;
      }
    }
  }
  has_control_ = !control_section_places(reading).empty();
  for (const NetlistPlace& place : cvn::seed_option_places(reading)) {
    seed_option_places_.push_back(reading.files[place.file].path + " line " + std::to_string(place.line));
  }
  bool ended = false;
  for (const NgspiceStatement& statement : sources_[0].statements) {
    // The first control section or include fixes where the opening block goes. Statements after
    // .end and below the top level count too, which is why this comes before the test of ended.
    // Line numbers are 0-based, and 0 can mean none because that line is the title.
    if (wrapper_line_ == 0 && (statement.keyword == ".control" || is_include(statement))) {
      wrapper_line_ = statement.first_line;
    }
    if (statement.keyword == ".end") ended = true;
    if (ended || !statement.top_level) continue;
    if (is_one_of(statement.keyword, kAnalyses)) ++analysis_count_;
    if (is_one_of(statement.keyword, kDotOutputs)) has_dot_outputs_ = true;
  }
}

CaseDeck::Source CaseDeck::make_source(const std::string& path, const std::string& text,
                                       bool has_title) {
  Source source;
  source.path = path;
  source.folder = folder_of_path(path);
  source.lines = split_lines(text);
  source.statements = read_ngspice_statements(text, has_title).statements;
  for (const NgspiceStatement& statement : source.statements) {
    // Declarations after .end are not recorded.
    if (statement.keyword == ".end") break;
    if (!statement.top_level || statement.keyword != ".param") continue;
    for (const ParameterAssignment& assignment :
         split_parameter_assignments(statement.text.substr(statement.keyword.size()))) {
      // Functions are left out because a case cannot set them. Names are stored in lower case, the
      // form in which a case's parameter names are expected.
      if (!assignment.is_function) source.declared.insert(lower_ascii(assignment.name));
    }
  }
  for (const NgspiceStatement& statement : source.statements) {
    if (statement.keyword == ".control") source.holds_control = true;
    if (statement.keyword == ".end") break;
    if (statement.top_level && is_option_statement(statement) &&
        seed_assignment(statement.text).first != std::string::npos) {
      source.sets_seed = true;
    }
  }
  return source;
}

void CaseDeck::find_includes(Source& source) const {
  for (std::size_t i = 0; i < source.statements.size(); ++i) {
    const NgspiceStatement& statement = source.statements[i];
    if (statement.keyword == ".end") break;
    if (!statement.top_level) continue;
    if (statement.keyword == ".include" || statement.keyword == ".inc") {
      const std::vector<std::string> words = words_of(statement.text);
      if (words.size() < 2) continue;
      const std::string resolved = resolve_include(source.folder, words[1]);
      // The search starts at 1, so a file that names the netlist itself is not linked to it. The
      // key stored is the statement's index, which source_lines uses to find the source again.
      for (std::size_t known = 1; known < sources_.size(); ++known) {
        if (sources_[known].path == resolved) source.includes[i] = known;
      }
    }
  }
}

std::vector<std::string> CaseDeck::lines_for(const CaseChoices& choices, std::vector<DeckLineOrigin>* origins,
                                             const std::string& library_folder,
                                             std::vector<SectionLibrary>* libraries) const {
  // source_lines marks each library choice that found its line. What is still unmarked afterwards
  // would have had no effect, and is refused below instead of being ignored.
  std::vector<bool> library_used(choices.libraries.size(), false);
  const LibraryTarget target{library_folder, libraries};
  // Section libraries need both a folder to be named in and a list to be returned in; with either
  // one absent, the .lib lines keep reading the full files.
  const bool sections = !library_folder.empty() && libraries != nullptr;
  std::vector<DeckLine> deck = source_lines(0, choices, library_used, 0, sections ? &target : nullptr);
  std::vector<std::string> lines;
  lines.reserve(deck.size() + 12);
  if (origins != nullptr) origins->clear();
  for (DeckLine& line : deck) {
    lines.push_back(std::move(line.text));
    if (origins != nullptr) origins->push_back(line.origin);
  }
  for (std::size_t i = 0; i < choices.libraries.size(); ++i) {
    if (!library_used[i]) {
      throw std::invalid_argument(
          library_choice_key(choices.libraries[i].file, choices.libraries[i].section) +
          ": the netlist has no such '.lib FILE SECTION' line");
    }
  }
  if (choices.temperature_celsius) {
    lines.push_back(".temp " + deck_number_text(*choices.temperature_celsius));
  }
  if (choices.seed) lines.push_back(".option seed=" + std::to_string(*choices.seed));
  if (wrapper_line_ != 0) {
    lines.emplace_back(".control");
    // Closes the loop that source_lines opened with "repeat 1". A control section that runs to its
    // end jumps over the echo, while one that quits lands on the label before it, so the marker is
    // printed only after a quit.
    lines.emplace_back("goto corvantide_done");
    lines.push_back(std::string("label ") + kDeckQuitLabel);
    lines.push_back(std::string("echo ") + kDeckQuitMarker);
    lines.emplace_back("label corvantide_done");
    lines.emplace_back("end");
    lines.emplace_back(".endc");
  }
  lines.emplace_back(".end");
  if (origins != nullptr) origins->resize(lines.size());  // the lines of our own come from nowhere
  return lines;
}

// The lines of one source for a case. Source 0 is the netlist; an included
// file that declares a parameter of the case is written in place of its
// .include line, with the case's values in its .param statements.
std::vector<CaseDeck::DeckLine> CaseDeck::source_lines(std::size_t index, const CaseChoices& choices,
                                                       std::vector<bool>& library_used, std::size_t depth,
                                                       const LibraryTarget* target) const {
  const Source& source = sources_[index];
  const bool top = index == 0;
  auto origin = [&source](std::size_t line) { return DeckLineOrigin{source.path, line + 1}; };
  std::map<std::size_t, std::vector<DeckLine>> replaced;  // physical line -> its new lines
  // A statement's first line takes all the new text and its continuation lines become comments. A
  // statement of three lines replaced by one line thus still fills three, and the lines after it
  // keep their numbers.
  auto replace_lines = [&replaced, &origin](const NgspiceStatement& statement, std::vector<DeckLine> lines) {
    replaced[statement.first_line] = std::move(lines);
    for (std::size_t line = statement.first_line + 1; line <= statement.last_line; ++line) {
      replaced[line] = {DeckLine{"*", origin(line)}};
    }
  };
  auto replace = [&replace_lines, &origin](const NgspiceStatement& statement, std::vector<std::string> text) {
    std::vector<DeckLine> lines;
    for (std::string& one : text) lines.push_back(DeckLine{std::move(one), origin(statement.first_line)});
    replace_lines(statement, std::move(lines));
  };
  // Paths from the root or the home folder stay as written, quotes included. Others are joined to
  // the folder of the file that names them: models.inc in a file of /pdk becomes
  // "/pdk/models.inc", in quotes.
  auto absolute = [&source](const std::string& written) {
    const std::string path = unquoted(written);
    if (path.empty() || path.front() == '/' || path.front() == '~') return written;
    return "\"" + source.folder + "/" + path + "\"";
  };
  // An included file is written in place of its include line when the case
  // changes it: it declares a parameter of the case, or sets a seed that the
  // case's seed replaces.
  // An included control section is written into the deck too, so that the
  // worker, which loads the circuit without its control sections and runs
  // them in each case, sees it where ngspice would run it.
  auto changes = [&choices](const Source& included) {
    if (included.holds_control) return true;
    if (choices.seed && included.sets_seed) return true;
    // The declared names include those of nested includes, so a parameter set two files down has
    // every file on the way written in place as well.
    for (const auto& [name, value] : choices.parameters) {
      if (included.declared.count(name) != 0) return true;
    }
    return false;
  };

  bool ended = false;
  for (std::size_t i = 0; i < source.statements.size(); ++i) {
    const NgspiceStatement& statement = source.statements[i];
    if (statement.keyword == ".end") {
      ended = true;
      if (top) replace(statement, {"*"});
      continue;
    }
    // Lines of a control section are copied untouched, even when they look like a statement
    // handled below.
    if (statement.in_control) continue;
    if (is_include(statement)) {
      const auto included = source.includes.find(i);
      // A chain of distinct files never gets as deep as the number of sources. Only files that
      // include each other reach the limit, and there the include line stays one.
      if (!ended && included != source.includes.end() && depth < sources_.size() &&
          changes(sources_[included->second])) {
        // The include line is kept as a comment at the head of the text it brings in, so it still
        // has a deck line with its own origin.
        std::vector<DeckLine> inlined{DeckLine{"* " + statement.text, origin(statement.first_line)}};
        for (DeckLine& line : source_lines(included->second, choices, library_used, depth + 1, target)) {
          inlined.push_back(std::move(line));
        }
        replace_lines(statement, std::move(inlined));
        continue;
      }
      std::vector<std::string> words = words_of(statement.text);
      // A .lib line of two words opens a section and names no file, so there is no path to change.
      if (words.size() < 2 || (statement.keyword == ".lib" && words.size() == 2)) continue;
      const bool library = statement.keyword == ".lib" && words.size() == 3;
      std::string text = words[0] + " " + absolute(words[1]);
      if (words.size() >= 3) {
        std::string section = words[2];
        // Case sections apply only to the netlist's own top-level lines before .end; a .lib line
        // inside an included file keeps its section.
        if (top && !ended && statement.top_level && statement.keyword == ".lib") {
          for (std::size_t c = 0; c < choices.libraries.size(); ++c) {
            // The list holds just this line, so the lookup answers whether the choice fits it.
            // There is no break: of two choices that fit one line the last wins, and both count as
            // used.
            const std::vector<LibraryLine> one{LibraryLine{unquoted(words[1]), words[2], 0}};
            if (find_library_line(one, choices.libraries[c].file) == nullptr) continue;
            section = choices.libraries[c].section;
            library_used[c] = true;
          }
        }
        // An empty result leaves the line reading the full library by its absolute path.
        const std::string own =
            library && target != nullptr
                ? section_library(resolve_include(source.folder, words[1]), section, depth + 1, *target)
                : std::string();
        if (!own.empty()) text = words[0] + " \"" + own + "\"";
        text += " " + section;
        for (std::size_t w = 3; w < words.size(); ++w) text += " " + words[w];
      }
      replace(statement, {text});
      continue;
    }
    // Includes are handled above this test because their paths must resolve from the case's folder
    // wherever they stand. Parameters, temperature and seed are changed only at the top level
    // before .end.
    if (ended || !statement.top_level) continue;
    if (top && choices.temperature_celsius && statement.keyword == ".temp") {
      replace(statement, {"*"});
      continue;
    }
    // ngspice takes the first seed option it reads: the netlist's own would
    // pin every case to one draw.
    if (choices.seed && is_option_statement(statement)) {
      // Only the seed's own range is cut out, so other options of the same statement stay in
      // force.
      const auto [begin, end] = seed_assignment(statement.text);
      if (begin != std::string::npos) {
        replace(statement, {statement.text.substr(0, begin) + statement.text.substr(end)});
        continue;
      }
    }
    if (choices.parameters.empty() || statement.keyword != ".param") continue;
    const std::size_t offset = statement.keyword.size();
    const std::string body = statement.text.substr(offset);
    std::string rewritten = statement.text.substr(0, offset);
    std::size_t copied = 0;
    bool changed = false;
    // The offsets count from behind the keyword. With a = 3, " a=1 b={2*a}" is copied up to the 1,
    // the new number follows, and copying resumes at " b={2*a}", so everything but the value stays
    // as written.
    for (const ParameterAssignment& assignment : split_parameter_assignments(body)) {
      if (assignment.is_function) continue;
      const auto found = choices.parameters.find(lower_ascii(assignment.name));
      if (found == choices.parameters.end()) continue;
      rewritten += body.substr(copied, assignment.value_begin - copied);
      rewritten += deck_number_text(found->second);
      copied = assignment.value_end;
      changed = true;
    }
    // An untouched statement is not replaced, so it keeps its own line breaks; a changed one is
    // written out on a single line.
    if (!changed) continue;
    rewritten += body.substr(copied);
    replace(statement, {rewritten});
  }

  std::vector<DeckLine> lines;
  lines.reserve(source.lines.size() + 12);
  for (std::size_t line = 0; line < source.lines.size(); ++line) {
    // The opening block goes in just before the first line that may bring a control section. Its
    // lines have an empty origin, and lines_for adds the matching "end".
    if (top && wrapper_line_ != 0 && line == wrapper_line_) {
      for (const char* own : {".control", "repeat 1", ".endc"}) lines.push_back(DeckLine{own, {}});
    }
    // An included file's first line is a statement like any other, not a title.
    const auto found = replaced.find(line);
    if (found == replaced.end()) {
      // ngspice numbers the lines it is given without the blank ones: a blank
      // line becomes a comment, so that its "line N" messages count as the file.
      lines.push_back(DeckLine{trim_space(source.lines[line]).empty() ? std::string("*") : source.lines[line],
                               origin(line)});
    } else {
      for (const DeckLine& one : found->second) lines.push_back(one);
    }
  }
  return lines;
}

// The section library of one section of a library file: its lines between
// `.lib SECTION` and `.endl` as written, with the paths of their `.include`
// lines made absolute and their `.lib FILE SECTION` lines reading section
// libraries in turn, between a `.lib SECTION` and `.endl` of its own. "" when
// the file was not read, has no such section or includes a missing file, or
// past the reading's depth: the `.lib` line then stays, and ngspice says
// what is wrong with it.
std::string CaseDeck::section_library(const std::string& path, const std::string& section, std::size_t depth,
                                      const LibraryTarget& target) const {
  // Libraries that name each other would recurse without end. Past this depth the caller gets an
  // empty path and names the file itself.
  if (depth > kDeepestNamedFile) return {};
  const Source* library = nullptr;
  const std::string real = real_path_of(path);
  for (const Source& one : libraries_) {
    // The real path also matches a library reached under another name, such as a link; the first
    // match wins.
    if (library == nullptr && (one.path == path || one.real_path == real)) library = &one;
  }
  if (library == nullptr || library->includes_missing) return {};
  const std::string wanted = lower_ascii(section);
  const std::vector<NgspiceStatement>& statements = library->statements;
  // The statement count stands for "not found", and the loop stops at the first match. Section
  // names are compared without regard to case, and a .lib line of three words is passed over since
  // it names a file.
  std::size_t open = statements.size();
  for (std::size_t i = 0; i < statements.size() && open == statements.size(); ++i) {
    if (statements[i].keyword != ".lib") continue;
    const std::vector<std::string> words = words_of(statements[i].text);
    if (words.size() == 2 && lower_ascii(words[1]) == wanted) open = i;
  }
  if (open == statements.size()) return {};
  std::size_t close = open + 1;
  while (close < statements.size() && statements[close].keyword != ".endl") ++close;
  if (close == statements.size()) return {};

  // The library's path and line numbers are part of the text and so of its digest: equal sections
  // of two files get separate names.
  std::string text = "* section " + section + " of " + library->path + ", lines " +
                     std::to_string(statements[open].first_line + 1) + " to " +
                     std::to_string(statements[close].first_line + 1) + "\n.lib " + section + "\n";
  // This is the next physical line still to be copied. Everything before it is already in the
  // text, as written or replaced.
  std::size_t line = statements[open].last_line + 1;
  auto copy_to = [&](std::size_t end) {
    for (; line < end; ++line) text += library->lines[line] + "\n";
  };
  for (std::size_t i = open + 1; i < close; ++i) {
    const NgspiceStatement& statement = statements[i];
    if (!is_include(statement)) continue;
    const std::vector<std::string> words = words_of(statement.text);
    if (words.size() < 2) continue;
    copy_to(statement.first_line);
    const std::string named = resolve_include(library->folder, words[1]);
    const std::string written = unquoted(words[1]);
    const bool absolute = !written.empty() && (written.front() == '/' || written.front() == '~');
    if (statement.keyword != ".lib") {
      text += words[0] + " " + (absolute ? words[1] : "\"" + named + "\"") + "\n";
    } else if (words.size() != 3) {
      // A .lib line that does not have exactly a file and a section cannot be carried over, so the
      // whole section is given up and the full library is read.
      return {};
    } else {
      const std::string nested = section_library(named, words[2], depth + 1, target);
      // The nested section library comes first, then a path already absolute as written, then the
      // path resolved against this library's folder.
      const std::string read = !nested.empty() ? "\"" + nested + "\"" : absolute ? words[1] : "\"" + named + "\"";
      text += words[0] + " " + read + " " + words[2] + "\n";
    }
    // Continuation lines become comments, and the loop leaves line just behind the statement,
    // where the next copy starts.
    for (line = statement.first_line + 1; line <= statement.last_line; ++line) text += "*\n";
  }
  copy_to(statements[close].first_line);
  text += ".endl " + section + "\n";
  Sha256 digest;
  digest.update(text);
  // Twenty hex digits are 80 bits of the digest, so the name depends on the content and not on the
  // order in which sections are found.
  const std::string own = target.folder + "/section-" + digest.hex_digest().substr(0, 20) + ".lib";
  bool known = false;
  // Two lines that read the same section give the same text and path, and the list then keeps a
  // single entry for both.
  for (const SectionLibrary& one : *target.libraries) known = known || one.path == own;
  if (!known) target.libraries->push_back(SectionLibrary{own, std::move(text)});
  return own;
}

}  // namespace cvn
