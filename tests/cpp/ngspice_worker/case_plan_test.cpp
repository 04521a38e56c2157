#include "workers/ngspice/case_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::worker {
namespace {

// "" for a fresh load, "-" for the circuit as it stands.
std::string described(const std::optional<std::vector<std::string>>& commands) {
  if (!commands) return "";
  if (commands->empty()) return "-";
  std::string text;
  for (const std::string& command : *commands) text += (text.empty() ? "" : "; ") + command;
  return text;
}

// A temperature change runs on the loaded circuit: rebuilt, then `option
// temp` after mc_source, which applies the kept deck's temperature again.
TEST(CasePlan, TemperatureOnTheLoadedCircuit) {
  struct Row {
    const char* label;
    Case loaded;   // the case the process loaded the deck for
    Case current;  // the case its circuit stands at now
    Case next;
    const char* expected;
  };
  const Row rows[] = {
      {"another temperature", {{"temp", 27}}, {{"temp", 27}}, {{"temp", 125}},
       "mc_source; setcirc 2; remcirc; option temp=1.25000000000000000e+02"},
      {"a temperature where the load had none", {}, {}, {{"temp", -40}},
       "mc_source; setcirc 2; remcirc; option temp=-4.00000000000000000e+01"},
      {"another temperature and a seed", {{"temp", 27}}, {{"temp", 27}}, {{"temp", -40}, {"seed", 3}},
       "setseed 3; mc_source; setcirc 2; remcirc; option temp=-4.00000000000000000e+01"},
      {"other values at the temperature an option set", {{"temp", 27}, {"r", 1}}, {{"temp", 125}, {"r", 1}},
       {{"temp", 125}, {"r", 2}},
       "alterparam r=2.00000000000000000e+00; mc_source; setcirc 2; remcirc; option temp=1.25000000000000000e+02"},
      {"back to the load's temperature", {{"temp", 27}}, {{"temp", 125}}, {{"temp", 27}},
       "mc_source; setcirc 2; remcirc"},
      {"back to the netlist's own after a rebuild", {}, {{"temp", 125}}, {}, "mc_source; setcirc 2; remcirc"},
      {"the temperature the circuit stands at", {{"temp", 27}}, {{"temp", 125}}, {{"temp", 125}}, "-"},
      {"the netlist's own after a load with another", {{"temp", 27}}, {{"temp", 27}}, {}, ""},
      {"another section as well", {{"lib=tt", 0}, {"temp", 27}}, {{"lib=tt", 0}, {"temp", 27}},
       {{"lib=ss", 0}, {"temp", 125}}, ""},
      {"the same section", {{"lib=tt", 0}, {"temp", 27}}, {{"lib=tt", 0}, {"temp", 27}},
       {{"lib=tt", 0}, {"temp", 125}}, "mc_source; setcirc 2; remcirc; option temp=1.25000000000000000e+02"},
  };
  const CaseDeck deck(".param r=1\nR1 a 0 {r}\nI1 0 a 1\n.op\n.end\n", "/tmp/t.cir");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LoadedCircuit circuit;
    circuit.present = true;
    circuit.choices = circuit_choices(deck, split_case_choices(row.current));
    circuit.source_temperature_celsius = split_case_choices(row.loaded).temperature_celsius;
    EXPECT_EQ(described(commands_from(deck, circuit, split_case_choices(row.next))), row.expected);
  }
}

// A deck with a control section loads for another temperature: no test shows
// its sections run on a rebuilt circuit as on a fresh load.
TEST(CasePlan, ControlSectionDecksLoadForAnotherTemperature) {
  const CaseDeck deck(".param r=1\nR1 a 0 {r}\nI1 0 a 1\n.control\nop\n.endc\n.end\n", "/tmp/t.cir");
  LoadedCircuit circuit;
  circuit.present = true;
  circuit.choices = circuit_choices(deck, split_case_choices({{"temp", 27}, {"r", 1}}));
  circuit.source_temperature_celsius = 27;
  EXPECT_EQ(described(commands_from(deck, circuit, split_case_choices({{"temp", 125}, {"r", 1}}))), "");
  EXPECT_EQ(described(commands_from(deck, circuit, split_case_choices({{"temp", 27}, {"r", 2}}))),
            "alterparam r=2.00000000000000000e+00; mc_source; setcirc 2; remcirc");
}

}  // namespace
}  // namespace cvn::worker
