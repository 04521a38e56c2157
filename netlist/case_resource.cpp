/*
 * Compares the choices a circuit was loaded with against those of the next case and either writes
 * the ngspice commands that bridge the two or gives up with nullopt. No state is kept here: the
 * caller holds the loaded choices and passes them in each time. Libraries, temperature and
 * parameter names must match; only the seed and the parameter values may differ.
 */
#include "netlist/case_resource.h"

namespace cvn {
namespace {

bool same_libraries(const std::vector<LibraryChoice>& a, const std::vector<LibraryChoice>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].file != b[i].file || a[i].section != b[i].section) return false;
  }
  return true;
}

// Both maps iterate in name order, so walking them in step compares the sets of names; the values
// are ignored.
bool same_names(const Case& a, const Case& b) {
  if (a.size() != b.size()) return false;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first) return false;
  }
  return true;
}

}  // namespace

bool is_plain_identifier(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool deck_allows_resource(const CaseDeck& deck) noexcept {
  return !deck.has_control() && deck.seed_option_places().empty() && deck.analysis_count() > 0;
}

CaseChoices resource_load_choices(CaseChoices choices) {
  choices.seed.reset();
  return choices;
}

std::optional<std::vector<std::string>> resource_commands(const CaseChoices& loaded,
                                                          const CaseChoices& next) {
  if (!same_libraries(loaded.libraries, next.libraries)) return std::nullopt;
  if (loaded.temperature_celsius.has_value() != next.temperature_celsius.has_value()) return std::nullopt;
  // The comparison is exact, so even 27 against 27.0000001 asks for a fresh load.
  if (loaded.temperature_celsius && *loaded.temperature_celsius != *next.temperature_celsius) {
    return std::nullopt;
  }
  if (!same_names(loaded.parameters, next.parameters)) return std::nullopt;
  std::vector<std::string> commands;
  commands.reserve(next.parameters.size() + 2);
  // The seed and all values must be set before mc_source, which builds the circuit from them.
  if (next.seed) commands.push_back("setseed " + std::to_string(*next.seed));
  for (const auto& [name, value] : next.parameters) {
    // The name is checked before it enters a command; a refusal here also drops the commands
    // gathered so far.
    if (!is_plain_identifier(name)) return std::nullopt;
    commands.push_back("alterparam " + name + "=" + deck_number_text(value));
  }
  commands.emplace_back("mc_source");
  // mc_source puts the new circuit in front of the one it was built from
  // and keeps that: without removing it, every case would leave a circuit
  // behind. The new circuit, then the only one, becomes the current one.
  commands.emplace_back("setcirc 2");
  commands.emplace_back("remcirc");
  return commands;
}

}  // namespace cvn
