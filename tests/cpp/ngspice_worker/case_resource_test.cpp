/*
 * Checks when a new case can run as ngspice commands on a loaded circuit and when it needs a fresh
 * load, along with the names and decks that qualify. In the first test the loaded case passes
 * through split_case_choices and resource_load_choices, the next one through split_case_choices
 * alone, and resource_commands plans from the two.
 */
#include "netlist/case_resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn {
namespace {

std::string joined(const std::vector<std::string>& commands) {
  std::string text;
  for (const std::string& command : commands) text += (text.empty() ? "" : "; ") + command;
  return text;
}

TEST(CaseResource, PlansCommandsOrAFreshLoad) {
  struct Row {
    const char* label;
    Case loaded;
    Case next;
    const char* expected;  // "" for a fresh load
  };
  // A seed comes first, then an alterparam for each parameter of the next case, changed or not: in
  // the second row a stays 1 and is set again. Section, temperature and the set of parameter names
  // must match the loaded case, so leaving out b or adding it means a fresh load.
  const Row rows[] = {
      {"seed and values", {{"r", 1e3}, {"seed", 3}}, {{"r", 2e3}, {"seed", 7}},
       "setseed 7; alterparam r=2.00000000000000000e+03; mc_source; setcirc 2; remcirc"},
      {"every parameter again, no seed", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", -0.5}},
       "alterparam a=1.00000000000000000e+00; alterparam b=-5.00000000000000000e-01; mc_source; setcirc 2; remcirc"},
      {"nothing varies", {}, {{"seed", 0}}, "setseed 0; mc_source; setcirc 2; remcirc"},
      {"the same section", {{"lib=tt", 0}, {"seed", 1}}, {{"lib=tt", 0}, {"seed", 2}}, "setseed 2; mc_source; setcirc 2; remcirc"},
      {"the same temperature", {{"temp", 27}}, {{"temp", 27}, {"seed", 5}}, "setseed 5; mc_source; setcirc 2; remcirc"},
      {"another section", {{"lib=tt", 0}}, {{"lib=ss", 0}}, ""},
      {"a section where there was none", {}, {{"lib=ss", 0}}, ""},
      {"another temperature", {{"temp", 27}}, {{"temp", 85}}, ""},
      {"a temperature where there was none", {}, {{"temp", 27}}, ""},
      {"a parameter left out", {{"a", 1}, {"b", 2}}, {{"a", 1}}, ""},
      {"a parameter more", {{"a", 1}}, {{"a", 1}, {"b", 2}}, ""},
      {"a name no command may carry", {{"a;shell", 1}}, {{"a;shell", 2}}, ""},
      {"a name with a blank", {{"a b", 1}}, {{"a b", 2}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const CaseChoices loaded = resource_load_choices(split_case_choices(row.loaded));
    const auto commands = resource_commands(loaded, split_case_choices(row.next));
    EXPECT_EQ(commands ? joined(*commands) : std::string(), row.expected);
  }
}

TEST(CaseResource, PlainIdentifiers) {
  for (const char* name : {"r", "_x", "wn2", "Vdd_1"}) EXPECT_TRUE(is_plain_identifier(name)) << name;
  // Names end up as text inside alterparam commands, where a newline or an operator would change
  // how the line is read.
  for (const char* name : {"", "2w", "a-b", "a=b", "a}", "a\nrun", "v(x)"}) {
    EXPECT_FALSE(is_plain_identifier(name)) << name;
  }
}

TEST(CaseResource, OnlyDecksWithoutControlOrTheirOwnSeed) {
  struct Row {
    const char* netlist;
    bool allowed;
  };
  // The control and seed rows have an .op too, so only the control section or the seed option can
  // be what refuses them.
  const Row rows[] = {
      {"t\n.param r=1k\nR1 a 0 {r}\nI1 0 a 1\n.op\n.end\n", true},
      {"t\nR1 a 0 1k\nI1 0 a 1\n.op\n.control\nrun\n.endc\n.end\n", false},
      {"t\nR1 a 0 1k\nI1 0 a 1\n.op\n.option seed=4\n.end\n", false},
      {"t\nR1 a 0 1k\nI1 0 a 1\n.end\n", false},  // no analysis: nothing to run
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.netlist);
    EXPECT_EQ(deck_allows_resource(CaseDeck(row.netlist, "/tmp")), row.allowed);
  }
}

}  // namespace
}  // namespace cvn
