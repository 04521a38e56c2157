#include "workers/ngspice/case_netlist.h"

#include <array>
#include <cstdio>
#include <sstream>
#include <string_view>

namespace cvn::worker {
namespace {

constexpr std::array<std::string_view, 11> kAnalyses = {
    ".ac", ".dc", ".tran", ".op", ".noise", ".tf", ".sens", ".pz", ".disto", ".sp", ".pss"};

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

}  // namespace

std::string number_text(double value) {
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
    if (statement.top_level &&
        (statement.keyword == ".meas" || statement.keyword == ".measure")) {
      measures_.push_back(MeasureCommand{
          second_word(statement.text),
          "meas " + statement.text.substr(statement.keyword.size() + 1)});
      continue;
    }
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
  lines.push_back(".end");
  return lines;
}

}  // namespace cvn::worker
