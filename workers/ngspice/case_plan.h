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
  CaseChoices choices;  // what it was loaded with (circuit_choices)
};

// The choices the circuit for a case is loaded with: the case's without its
// seed, which mc_source sets, unless the netlist has a seed option of its
// own: mc_source applies that again, so the case's seed must be in the load.
[[nodiscard]] CaseChoices circuit_choices(const CaseDeck& deck, const CaseChoices& choices);

// The commands that turn the loaded circuit into the case's, before its
// analyses run: none when it was loaded with the case's own choices;
// nullopt when it cannot serve the case (another library section,
// temperature, set of parameter names or seed of a netlist's own seed
// option), which then needs a load.
[[nodiscard]] std::optional<std::vector<std::string>> commands_from(const CaseDeck& deck,
                                                                   const LoadedCircuit& loaded,
                                                                   const CaseChoices& choices);

}  // namespace cvn::worker
