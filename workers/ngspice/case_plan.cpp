#include "workers/ngspice/case_plan.h"

#include "netlist/case_resource.h"

namespace cvn::worker {
namespace {

bool same_choices(const CaseChoices& a, const CaseChoices& b) {
  if (a.parameters != b.parameters || a.temperature_celsius != b.temperature_celsius ||
      a.seed != b.seed || a.libraries.size() != b.libraries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.libraries.size(); ++i) {
    if (a.libraries[i].file != b.libraries[i].file ||
        a.libraries[i].section != b.libraries[i].section) {
      return false;
    }
  }
  return true;
}

}  // namespace

CaseChoices circuit_choices(const CaseDeck& deck, const CaseChoices& choices) {
  if (!deck.seed_option_places().empty()) return choices;
  return resource_load_choices(choices);
}

std::optional<std::vector<std::string>> commands_from(const CaseDeck& deck,
                                                     const LoadedCircuit& loaded,
                                                     const CaseChoices& choices) {
  if (!loaded.present) return std::nullopt;
  const CaseChoices wanted = circuit_choices(deck, choices);
  // Loaded with exactly these choices and no seed left to set: the circuit
  // is the case's as it stands.
  if (same_choices(loaded.choices, wanted) && (wanted.seed.has_value() || !choices.seed)) {
    return std::vector<std::string>{};
  }
  if (loaded.choices.seed != wanted.seed) return std::nullopt;
  // A control section may build or reset circuits of its own; only decks
  // without one are shown to run another temperature as a fresh load does.
  if (deck.has_control() && choices.temperature_celsius != loaded.source_temperature_celsius) {
    return std::nullopt;
  }
  return rebuild_commands(loaded, choices);
}

std::optional<std::vector<std::string>> rebuild_commands(const LoadedCircuit& loaded,
                                                        const CaseChoices& choices) {
  // The rebuild itself is at the kept deck's temperature; the case's follows.
  CaseChoices from = loaded.choices;
  CaseChoices to = choices;
  from.temperature_celsius = loaded.source_temperature_celsius;
  to.temperature_celsius = loaded.source_temperature_celsius;
  std::optional<std::vector<std::string>> commands = resource_commands(from, to);
  if (!commands || choices.temperature_celsius == loaded.source_temperature_celsius) return commands;
  // Back to the netlist's own temperature needs its text: a load.
  if (!choices.temperature_celsius) return std::nullopt;
  commands->push_back("option temp=" + deck_number_text(*choices.temperature_celsius));
  return commands;
}

}  // namespace cvn::worker
