#include "netlist/netlist_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/exception_text.h"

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
    EXPECT_EQ(summary(read_netlist_parameters(row.netlist, row.kind)), row.expected);
  }
}

TEST(NetlistParameters, ChecksCasesAgainstTheDeclaration) {
  const std::vector<NetlistParameter> declared = {{"r", "1k"}, {"c", "1n"}, {"l", "1u"}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* label;
    Case parameters;
    std::vector<NetlistParameter> declared;
    const char* expected;  // "" when the case passes
  };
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
      EXPECT_THROW(check_case_parameters(row.parameters, row.declared), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace cvn
