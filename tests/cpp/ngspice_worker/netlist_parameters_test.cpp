/*
 * Checks how parameters are read from ngspice and Spectre netlists and how a case is checked
 * against them before it is used. The first test reads netlist text and compares the whole result
 * as one string. The second gives check_case_parameters a hand-made declaration list, so it needs
 * no reader. The third writes real files, reads their parameters through the include, and passes
 * them with the .lib lines to check_case, which also knows the keys temp, seed and lib. A case
 * that passes is seen as an empty message, a refused one by its exact text.
 */
#include "netlist/netlist_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/exception_text.h"
#include "support/temp_dir.h"

namespace cvn {
namespace {

// "name=default" pairs joined by "; ", to compare a whole reading in one line.
std::string summary(const std::vector<NetlistParameter>& parameters) {
  std::string text;
  for (const NetlistParameter& parameter : parameters) {
    if (!text.empty()) text += "; ";
    text += parameter.name + "=" + parameter.default_text;
  }
  return text;
}

TEST(NetlistParameters, ReadsTopLevelDeclarations) {
  struct Row {
    const char* label;
    SimulatorKind kind;
    const char* netlist;
    const char* expected;
  };
  const Row rows[] = {
      {"plain", SimulatorKind::NGSPICE, "t\n.param r=1k c=1n\nR1 a b {r}\n.end\n", "r=1k; c=1n"},
      {"keyword in any case, names folded", SimulatorKind::NGSPICE, "t\n.PARAM Rval = 2k\n",
       "rval=2k"},
      {"blanks around '=' and commas", SimulatorKind::NGSPICE, "t\n.param a = 1, b=2 ,c= 3\n",
       "a=1; b=2; c=3"},
      {"braced and quoted expressions", SimulatorKind::NGSPICE,
       "t\n.param a=1 b={ 2 * a } c='a + b' d={a==1 ? 2 : 3}\n",
       "a=1; b={ 2 * a }; c='a + b'; d={a==1 ? 2 : 3}"},
      {"continuation across a comment line", SimulatorKind::NGSPICE,
       "t\n.param a=1\n* note\n+ b=2\n", "a=1; b=2"},
      {"inline comments", SimulatorKind::NGSPICE, "t\n.param a=1 $ b=2\n.param c=3 // d=4\n",
       "a=1; c=3"},
      {"a semicolon starts a comment", SimulatorKind::NGSPICE, "t\n.param rval=1k ; cval=2n\n",
       "rval=1k"},
      {"nothing after .end is a parameter", SimulatorKind::NGSPICE,
       "t\n.param a=1\n.end\n.param b=2\n", "a=1"},
      {"title line is never a statement", SimulatorKind::NGSPICE, ".param t=1\n.param a=2\n",
       "a=2"},
      {"subcircuit parameters are not top level", SimulatorKind::NGSPICE,
       "t\n.subckt amp in out params: g=2\n.param inner=1\n.subckt deep a\n.param deeper=1\n"
       ".ends\n.ends amp\n.param outer=3\n",
       "outer=3"},
      {"control section skipped", SimulatorKind::NGSPICE,
       "t\n.control\n.param x=1\n.endc\n.param y=2\n", "y=2"},
      {"library section skipped", SimulatorKind::NGSPICE,
       "t\n.lib typ\n.param x=1\n.endl\n.lib models.lib typ\n.param y=2\n", "y=2"},
      {"function definitions are not parameters", SimulatorKind::NGSPICE,
       "t\n.param f(x, y)={x*y} k=2\n", "k=2"},
      {"declared twice keeps the last default", SimulatorKind::NGSPICE,
       "t\n.param a=1 b=2\n.param a=5\n", "a=5; b=2"},
      {"comment and element lines ignored", SimulatorKind::NGSPICE,
       "t\n* .param x=1\nR1 a b r=1k\n.model d d is=1e-14\n", ""},
      {"empty text", SimulatorKind::NGSPICE, "", ""},
      {"spectre plain, case kept", SimulatorKind::SPECTRE,
       "// title\nparameters Rval=1k c=1n\nr1 (a b) resistor r=Rval\n", "Rval=1k; c=1n"},
      {"spectre continuation and subckt", SimulatorKind::SPECTRE,
       "parameters a=1 \\\n  b=(2*a)\nsubckt amp in out\nparameters inner=1\nends amp\n"
       "* comment\nparameters z=3 // tail\n",
       "a=1; b=(2*a); z=3"},
      {"spectre inline subckt", SimulatorKind::SPECTRE,
       "inline subckt m a b\nparameters w=1\nends m\nparameters l=2\n", "l=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The comparison covers order and number as well as text. Defaults are kept as written, not
    // evaluated: { 2 * a } keeps its braces and blanks.
    EXPECT_EQ(summary(read_netlist_parameters(row.netlist, row.kind)), row.expected);
  }
}

TEST(NetlistParameters, ChecksCasesAgainstTheDeclaration) {
  auto parameter = [](const char* name, const char* default_text) {
    NetlistParameter declared_one;
    declared_one.name = name;
    declared_one.default_text = default_text;
    return declared_one;
  };
  // The order r, c, l is deliberately not alphabetical: the messages must list the names as
  // declared, not sorted.
  const std::vector<NetlistParameter> declared = {parameter("r", "1k"), parameter("c", "1n"),
                                                  parameter("l", "1u")};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* label;
    Case parameters;
    // Held per row so that one row can pass an empty list, which the message shows as "(none)".
    std::vector<NetlistParameter> declared;
    const char* expected;  // "" when the case passes
  };
  // Both checks are made name by name in one pass. With zz unknown and c infinite, c is reported
  // because it sorts first; a separate pass for unknown names would have reported zz.
  const Row rows[] = {
      {"known names", {{"r", 2e3}, {"c", 1e-9}}, declared, ""},
      {"empty case", {}, declared, ""},
      {"typo", {{"rr", 1.0}}, declared, "unknown parameter: rr; the netlist declares: r, c, l"},
      {"names compare exactly", {{"R", 1.0}}, declared,
       "unknown parameter: R; the netlist declares: r, c, l"},
      {"nothing declared", {{"r", 1.0}}, {}, "unknown parameter: r; the netlist declares: (none)"},
      {"nan", {{"r", nan}}, declared, "parameter r is not finite: nan"},
      {"minus infinity", {{"c", -inf}}, declared, "parameter c is not finite: -inf"},
      {"first bad name in name order", {{"zz", 1.0}, {"c", inf}}, declared,
       "parameter c is not finite: inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string message =
        testing::what_of([&] { check_case_parameters(row.parameters, row.declared); });
    EXPECT_EQ(message, row.expected);
    if (*row.expected != '\0') {
      // The message alone does not show the exception's type, so the call is made again for the
      // rows that must fail.
      EXPECT_THROW(check_case_parameters(row.parameters, row.declared), std::invalid_argument);
    }
  }
}

TEST(NetlistParameters, ChecksReservedKeysLibrariesAndRedefinitions) {
  testing::TempDir temp;
  const std::string models = temp.write("models.inc", ".param w=1u\n.param r=2k\n");
  const std::string netlist = temp.write(
      "tb.cir", "t\n.param r=1k vdd=1.8\n.include models.inc\n.lib 'pdk.lib' tt\n.end\n");
  const std::vector<NetlistParameter> declared =
      read_netlist_file_parameters(netlist, SimulatorKind::NGSPICE);
  // The include comes after the netlist's own .param, so its r=2k replaces 1k while r keeps the
  // first place; w is new and goes to the end.
  EXPECT_EQ(summary(declared), "r=2k; vdd=1.8; w=1u");
  // Read from a separate text that names two library files, since a bare lib=SECTION is ambiguous
  // only when there are several. The netlist above names just one.
  const std::vector<LibraryLine> libraries = read_library_lines("t\n.lib 'pdk.lib' tt\n.lib x.lib ss\n");
  struct Row {
    const char* label;
    Case values;
    std::string expected;  // "" when the case passes
  };
  // The section is part of the key, so the number beside it is 0 in these rows. Choosing ss for
  // pdk.lib passes although its line says tt. For r, setting the first declaration would have no
  // effect, as the include's later one wins, so the case is refused with both places named.
  const Row rows[] = {
      {"a parameter of an include", {{"w", 2e-6}}, ""},
      {"temperature and seed", {{"temp", 125.0}, {"seed", 7.0}}, ""},
      {"a section of a named library file", {{"lib:pdk.lib=ss", 0.0}}, ""},
      {"a section of one of several files", {{"lib=ss", 0.0}},
       "lib=ss: the netlist has .lib lines of several files; choose with lib:NAME=SECTION, NAME "
       "one of: pdk.lib, x.lib"},
      {"no such library file", {{"lib:y.lib=ss", 0.0}},
       "lib:y.lib=ss: the netlist has no .lib line of that file; its files: pdk.lib, x.lib"},
      {"a seed that is no whole number", {{"seed", 1.5}},
       "seed must be a whole number from 0 to 2147483647: 1.500000"},
      {"a redefined parameter", {{"r", 5.0}},
       "parameter r is declared at line 2 and again at " + models +
           " line 2; the later declaration would decide its value, not the case: remove one of them"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(testing::what_of([&] { check_case(row.values, declared, libraries); }), row.expected);
  }
  // `.param temp` is an ordinary parameter; only a case that sets the key temp on it is refused.
  const std::vector<NetlistParameter> with_temp =
      read_netlist_parameters("t\n.param TEMP=27 r=1k\n.end\n", SimulatorKind::NGSPICE);
  EXPECT_EQ(testing::what_of([&] { check_case({{"r", 2e3}}, with_temp, {}); }), "");
  // TEMP was folded to temp on reading, so it collides with the reserved key even though the
  // netlist spells it in capitals.
  EXPECT_EQ(testing::what_of([&] { check_case({{"temp", 125.0}}, with_temp, {}); }),
            "the cases set the key temp (the circuit temperature) and the netlist declares a "
            "parameter temp at line 2: it is not clear which of the two a case sets; rename the "
            "parameter or leave temp out of the cases");
}

}  // namespace
}  // namespace cvn
