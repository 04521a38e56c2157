#pragma once

// A case's deck with its `.lib` lines reading section libraries
// (netlist/case_deck.h): each library of one section, written once into the
// slot's folder (the parent of the case's folder) under a name made from its
// text, so that a file once written never changes while a loaded ngspice may
// read it again. Where a library cannot be written, the deck keeps the
// `.lib` lines as the netlist has them: slower to load, the same circuit.

#include <string>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/case_deck.h"

namespace cvn::worker {

// CaseDeck::lines_for for a case that runs in run_dir (absolute; "" for
// none, and then no section libraries). Throws as lines_for does.
[[nodiscard]] std::vector<std::string> deck_lines_for(const CaseDeck& deck, const CaseChoices& choices,
                                                      const std::string& run_dir,
                                                      std::vector<DeckLineOrigin>* origins);

}  // namespace cvn::worker
