/*
 * Parses a netlist once and then writes it out again for each case. The constructor sorts
 * statements into those kept as text and those turned into meas commands, and stops at the first
 * one it refuses, so valid() has to be checked before the rest is used. lines_for only reads what
 * the constructor stored, so one case's values cannot leak into the next.
 */
#include "workers/ngspice/case_netlist.h"

#include <array>
#include <cstdio>
#include <sstream>
#include <string_view>

namespace cvn::worker {
namespace {

constexpr std::array<std::string_view, 11> kAnalyses = {
    ".ac", ".dc", ".tran", ".op", ".noise", ".tf", ".sens", ".pz", ".disto", ".sp", ".pss"};

// Compares the whole keyword, so ".options" is not taken for ".op".
bool is_analysis(const std::string& keyword) {
  for (std::string_view analysis : kAnalyses) {
    if (keyword == analysis) return true;
  }
  return false;
}

std::string second_word(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  words >> word >> word;
  return lower_ascii(word);
}

// True when the measure text has "param" followed, after blanks, by "=".
bool assigns_param(const std::string& lowered) {
  // A hit inside a longer word, such as "params", is passed over and the search resumes one
  // character further on.
  for (std::size_t at = lowered.find("param"); at != std::string::npos;
       at = lowered.find("param", at + 1)) {
    std::size_t next = at + 5;
    while (next < lowered.size() && (lowered[next] == ' ' || lowered[next] == '\t')) ++next;
    if (next < lowered.size() && lowered[next] == '=') return true;
  }
  return false;
}

}  // namespace

std::string number_text(double value) {
  // The longest finite result takes 25 characters, as in -1.00000000000000000e-300, so 64 bytes
  // cannot truncate it.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17e", value);
  return buffer;
}

CaseNetlist::CaseNetlist(const std::string& netlist_text) {
  NgspiceNetlist netlist = read_ngspice_statements(netlist_text);
  title_ = std::move(netlist.title);
  for (NgspiceStatement& statement : netlist.statements) {
    if (statement.in_control) {
      error_ = "the netlist has a .control section; the ngspice worker runs the netlist's "
               "analyses itself: write them as dot statements (.ac, .tran, .meas ...)";
      return;
    }
    if (statement.keyword == ".end") break;  // ngspice reads nothing after it
    // Measures inside a nested block are not top level and stay in the text as they are.
    if (statement.top_level &&
        (statement.keyword == ".meas" || statement.keyword == ".measure")) {
      // ngspice's meas command cannot evaluate param= expressions (it prints
      // an error and stores nothing), so such a measure would be missing from
      // every case that otherwise succeeds. Refuse the netlist instead.
      if (assigns_param(lower_ascii(statement.text))) {
        error_ = "the ngspice worker cannot evaluate '.meas ... param=' statements; compute "
                 "the value from the other measures instead: " + statement.text;
        return;
      }
      // Skips the keyword and the one character after it: ".meas ac f3 ..." becomes "meas ac f3
      // ...", with "ac" as its analysis.
      measures_.push_back(MeasureCommand{
          second_word(statement.text),
          "meas " + statement.text.substr(statement.keyword.size() + 1)});
      continue;
    }
    // Must precede the move below, which may empty the keyword.
    if (statement.top_level && is_analysis(statement.keyword)) ++analysis_count_;
    statements_.push_back(std::move(statement));
  }
}

std::vector<std::string> CaseNetlist::lines_for(const std::map<std::string, double>& values) const {
  std::vector<std::string> lines;
  lines.reserve(statements_.size() + 2);
  lines.push_back(title_);
  for (const NgspiceStatement& statement : statements_) {
    if (values.empty() || !statement.top_level || statement.keyword != ".param") {
      lines.push_back(statement.text);
      continue;
    }
    const std::size_t offset = statement.keyword.size();
    const std::string body = statement.text.substr(offset);
    std::string rewritten = statement.text.substr(0, offset);
    // Position in body up to which text has been copied. For " a=1 b=2" with b = 3, " a=1 b=" is
    // copied, the new number is written, and copied moves to 8, past the old value. This relies on
    // assignments arriving from left to right.
    std::size_t copied = 0;
    for (const ParameterAssignment& assignment : split_parameter_assignments(body)) {
      if (assignment.is_function) continue;
      const auto found = values.find(lower_ascii(assignment.name));
      if (found == values.end()) continue;
      rewritten += body.substr(copied, assignment.value_begin - copied);
      rewritten += number_text(found->second);
      copied = assignment.value_end;
    }
    rewritten += body.substr(copied);
    lines.push_back(std::move(rewritten));
  }
  // The constructor stops at .end without storing it, so it is added back here.
  lines.push_back(".end");
  return lines;
}

}  // namespace cvn::worker
