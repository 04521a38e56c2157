#pragma once

// A case deck (netlist/case_deck.h) split the way the worker runs it: the
// circuit, which the worker loads and forks its cases from, and the lines of
// its control sections, which a case's child runs against that loaded
// circuit. ngspice runs a file whose first line is "*ng_script" as a command
// script: its lines run as the commands of a control section do, on the
// current circuit, and no new circuit is read. The blocks the deck wraps the
// control sections in for a worker that runs every case in one library
// (`repeat 1 ... end` and the jump target of `quit`) are dropped: a case's
// child runs the sections as written, and `quit` ends the child.

#include <string>
#include <vector>

#include "netlist/case_deck.h"

namespace cvn::worker {

struct SplitDeck {
  std::vector<std::string> circuit;  // the deck without its control sections
  std::vector<DeckLineOrigin> circuit_origins;  // where each circuit line was written, when known
  std::vector<std::string> control;  // the sections' lines in deck order, without .control/.endc
  bool has_control = false;          // at least one control section (it may be empty)
};

// origins (one per deck line, or empty) follow the circuit lines into
// SplitDeck::circuit_origins, so that ngspice's "line N" of the circuit can
// be told as the user's line.
[[nodiscard]] SplitDeck split_control_sections(const std::vector<std::string>& deck_lines,
                                               const std::vector<DeckLineOrigin>& origins = {});

// The text of the command script for `source`: "*ng_script", the preamble's
// commands, then the control lines. A line that runs `quit` or `exit` with
// words (`quit 1`) first echoes them after kQuitStatusMarker and then runs
// `quit` alone: the worker's `quit` is an alias of `source`, which would
// take the words for more files to read. A `meas` line loses the blanks
// around its '=' signs, as batch mode reads it from the deck.
[[nodiscard]] std::string control_script_text(const std::vector<std::string>& control,
                                              const std::vector<std::string>& preamble = {});

}  // namespace cvn::worker
