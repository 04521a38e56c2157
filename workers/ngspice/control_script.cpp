#include "workers/ngspice/control_script.h"

#include <optional>
#include <string_view>

#include "netlist/case_deck.h"
#include "netlist/ngspice_statements.h"
#include "workers/ngspice/ngspice_library.h"

namespace cvn::worker {
namespace {

// The first word of a line, lower case.
std::string first_word(const std::string& line) {
  std::size_t begin = 0;
  while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  std::size_t end = begin;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  return lower_ascii(line.substr(begin, end - begin));
}

// The blocks a case deck adds around the control sections.
bool is_wrapper_block(const std::vector<std::string>& body) {
  if (body.size() == 1 && body[0] == "repeat 1") return true;
  return body.size() == 5 && body[0] == "goto corvantide_done" &&
         body[1] == std::string("label ") + kDeckQuitLabel &&
         body[2] == std::string("echo ") + kDeckQuitMarker && body[3] == "label corvantide_done" &&
         body[4] == "end";
}

// The words after `quit` or `exit` when the line runs one of them with
// words; nullopt otherwise.
std::optional<std::string> quit_words(const std::string& line) {
  const std::string word = first_word(line);
  if (word != "quit" && word != "exit") return std::nullopt;
  std::size_t at = line.find_first_not_of(" \t");
  at += word.size();
  const std::size_t words = line.find_first_not_of(" \t", at);
  if (words == std::string::npos) return std::nullopt;
  return line.substr(words);
}

// A `meas` line as batch mode hands it to the command: ngspice takes the
// blanks around every '=' out of a deck's lines as it reads them, and the
// measure parser counts on it ("at = 1n" reads as "at=1n"). A command
// script is not read that way, so the worker does it for this one command.
std::string without_blanks_around_equals(const std::string& line) {
  const std::string word = first_word(line);
  if (word != "meas" && word != "measure") return line;
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '=') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += c;
      while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

SplitDeck split_control_sections(const std::vector<std::string>& deck_lines,
                                 const std::vector<DeckLineOrigin>& origins) {
  SplitDeck split;
  split.circuit.reserve(deck_lines.size());
  const bool with_origins = origins.size() == deck_lines.size();
  bool inside = false;
  std::vector<std::string> body;
  for (std::size_t i = 0; i < deck_lines.size(); ++i) {
    const std::string& line = deck_lines[i];
    // The first line is the title, whatever it says.
    const std::string word = i == 0 ? std::string() : first_word(line);
    if (!inside && word == ".control") {
      inside = true;
      body.clear();
      continue;
    }
    if (inside && word == ".endc") {
      inside = false;
      if (is_wrapper_block(body)) continue;
      split.has_control = true;
      for (std::string& command : body) split.control.push_back(std::move(command));
      continue;
    }
    if (inside) {
      body.push_back(line);
    } else {
      split.circuit.push_back(line);
      if (with_origins) split.circuit_origins.push_back(origins[i]);
    }
  }
  // A section left open runs to the end of the deck, as ngspice reads it.
  if (inside && !is_wrapper_block(body)) {
    split.has_control = true;
    for (std::string& command : body) split.control.push_back(std::move(command));
  }
  return split;
}

std::string control_script_text(const std::vector<std::string>& control,
                                const std::vector<std::string>& preamble) {
  std::string text = "*ng_script\n";
  for (const std::string& line : preamble) {
    text += line;
    text += '\n';
  }
  for (const std::string& line : control) {
    if (const std::optional<std::string> words = quit_words(line)) {
      text += std::string("echo ") + kQuitStatusMarker + " " + *words + "\nquit\n";
      continue;
    }
    text += without_blanks_around_equals(line);
    text += '\n';
  }
  return text;
}

}  // namespace cvn::worker
