// The ngspice statement reader and what the netlist reading takes from each
// statement (named files, input files, seed options, parameter assignments),
// on any text: positions stay inside the text and lines inside the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "netlist/case_deck.h"
#include "netlist/netlist_parameters.h"
#include "netlist/netlist_reading.h"
#include "netlist/ngspice_statements.h"

// Violated checks abort the process, while calls whose result is cast to void are there only to
// show that they survive the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Starts at 1 because text without a newline is still one line. "a\nb" counts 2, so the check on
  // last_line, which is zero-based, allows 0 and 1.
  std::size_t line_count = 1;
  for (const char c : text) line_count += c == '\n' ? 1 : 0;
  // Both settings of the title flag are tried on the same text.
  for (const bool title : {true, false}) {
    const cvn::NgspiceNetlist netlist = cvn::read_ngspice_statements(text, title);
    for (const cvn::NgspiceStatement& statement : netlist.statements) {
      cvn::fuzz::check(statement.first_line <= statement.last_line && statement.last_line < line_count);
      cvn::fuzz::check(!statement.text.empty());
      for (const std::string& file : cvn::input_files_of(statement)) cvn::fuzz::check(!file.empty());
      (void)cvn::named_file_of(statement.text);
      // A begin of npos means no seed was found; otherwise the range must be non-empty and end
      // within the statement.
      const auto [begin, end] = cvn::seed_assignment(statement.text);
      if (begin != std::string::npos) cvn::fuzz::check(begin < end && end <= statement.text.size());
      for (const cvn::ParameterAssignment& assignment : cvn::split_parameter_assignments(statement.text)) {
        // The value must start after the name does, yet may itself be empty, since the next check
        // allows equal ends.
        cvn::fuzz::check(assignment.name_begin < assignment.value_begin);
        cvn::fuzz::check(assignment.value_begin <= assignment.value_end);
        cvn::fuzz::check(assignment.value_end <= statement.text.size());
      }
    }
  }
  (void)cvn::read_netlist_parameters(text, cvn::SimulatorKind::NGSPICE);
  (void)cvn::read_netlist_parameters(text, cvn::SimulatorKind::SPECTRE);
  (void)cvn::read_library_lines(text);
  // The count of origins stays 8 whatever the text, so inputs with fewer or more lines than
  // origins are both exercised.
  const std::vector<cvn::DeckLineOrigin> origins(8, cvn::DeckLineOrigin{"/n.cir", 3});
  (void)cvn::name_user_lines(text, origins, "/n.cir");
  return 0;
}
