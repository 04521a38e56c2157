#pragma once

// Running a case on the circuit an earlier case of the same deck left loaded,
// instead of loading the deck (and its model libraries) again. The library
// keeps the deck it read; `mc_source` builds the circuit anew from it, with
// the values `alterparam` set and the random numbers `setseed` started, as a
// fresh load with those values and `.option seed=N` gives them. A PDK's
// models then cost one read per worker instead of one per case.
//
// Where that cannot be shown to give the numbers of a fresh load, there is
// no plan and the worker loads the deck as before:
// - a deck with a control section (it runs during the load, once per case);
// - a deck with an `.option seed` of its own, which `mc_source` re-applies;
// - another library section or temperature than the loaded circuit's: the
//   section chooses the files ngspice reads, and `.temp` may enter the
//   models' parameter expressions;
// - another set of parameter names: values set by `alterparam` persist, so
//   every case sets every parameter the loaded one set, and a parameter left
//   out would need its default, which is netlist text;
// - a parameter name that is not a plain identifier: netlist text never
//   reaches ngspice's command interpreter, only names that match
//   [A-Za-z_][A-Za-z0-9_]* and numbers written here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/case_deck.h"

namespace cvn {

// Whether a deck may be loaded once and re-sourced per case at all.
[[nodiscard]] bool deck_allows_resource(const CaseDeck& deck) noexcept;

// The choices a deck is loaded with for re-sourcing: the case's, without
// its seed, which the commands set.
[[nodiscard]] CaseChoices resource_load_choices(CaseChoices choices);

// The commands that turn the circuit loaded with `loaded` (from
// resource_load_choices) into the case `next`: `mc_source`, then the removal
// of the circuit it was built from; the caller then runs the analyses.
// nullopt when the case needs a fresh load.
[[nodiscard]] std::optional<std::vector<std::string>> resource_commands(const CaseChoices& loaded,
                                                                       const CaseChoices& next);

// [A-Za-z_][A-Za-z0-9_]*
[[nodiscard]] bool is_plain_identifier(std::string_view name) noexcept;

}  // namespace cvn
