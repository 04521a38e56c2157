#pragma once

// How a case's child starts from the circuit its parent holds loaded
// (case_child.h). The parent loads the deck once, without its control
// sections, with the values of the case that needed it; each case's child
// then starts from that pristine state and, where its values differ, builds
// its own circuit from the deck the library keeps (`mc_source`, as in
// netlist/case_resource.h), or loads the deck afresh where no loaded circuit
// can serve it.

#include <optional>
#include <string>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/case_deck.h"

namespace cvn::worker {

// The circuit a process holds loaded.
struct LoadedCircuit {
  bool present = false;
  CaseChoices choices;  // the circuit as it stands (circuit_choices of its last case)
  // The temperature of the deck the library keeps, i.e. of the last load:
  // a rebuild (mc_source) gives its circuit this one, whatever `option temp`
  // set since. nullopt: the netlist's own.
  std::optional<double> source_temperature_celsius;
};

// The choices the circuit for a case is loaded with: the case's without its
// seed, which mc_source sets, unless the netlist has a seed option of its
// own: mc_source applies that again, so the case's seed must be in the load.
[[nodiscard]] CaseChoices circuit_choices(const CaseDeck& deck, const CaseChoices& choices);

// The commands that turn the loaded circuit into the case's, before its
// analyses run: none when it stands with the case's own choices;
// nullopt when it cannot serve the case (another library section, set of
// parameter names or seed of a netlist's own seed option; the netlist's own
// temperature after a load with another; another temperature in a deck with
// a control section), which then needs a load.
[[nodiscard]] std::optional<std::vector<std::string>> commands_from(const CaseDeck& deck,
                                                                   const LoadedCircuit& loaded,
                                                                   const CaseChoices& choices);

// The commands that build the case's circuit anew from the deck the library
// keeps (mc_source, as netlist/case_resource.h), then set the case's
// temperature where it differs from that deck's: `option temp` on the
// rebuilt circuit gives the vectors of a load with `.temp` bit for bit
// (tests/python/pdk), and it must come after mc_source, which applies the
// deck's own temperature again. nullopt as commands_from.
[[nodiscard]] std::optional<std::vector<std::string>> rebuild_commands(const LoadedCircuit& loaded,
                                                                      const CaseChoices& choices);

}  // namespace cvn::worker
