/*
 * Pins the netlist text of three ngspice fixtures: an RC low-pass AC sweep, an RC charging
 * transient and a resistor divider DC sweep. Three helpers turn a case map into a config struct
 * and that struct into text, so a test states just the values that differ from the defaults. Range
 * checks belong to the second step: the conversion accepts bad numbers without complaint, and the
 * renderer throws std::invalid_argument. The tests cover the exact default texts, overridden
 * values, the conversion alone and the error messages. No simulator is started; strings and struct
 * fields are compared.
 */
#include "sessions/ngspice_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvn {
namespace {

// NaN makes every ordering comparison false, so a check written as "value <= 0" would let it pass.
// The NaN rows further down catch a check of that form.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keys missing from state keep their config defaults, so an empty state renders the default
// circuit. The output name goes into the wrdata line as given.
std::string render_ac(const Case& state, const std::string& output = "rc_ac.out") {
  return render_ngspice_rc_ac_netlist(ngspice_rc_ac_config_from_state(state), output);
}
std::string render_tran(const Case& state, const std::string& output = "rc_tran.out") {
  return render_ngspice_rc_tran_netlist(ngspice_rc_tran_config_from_state(state), output);
}
std::string render_dc(const Case& state, const std::string& output = "dc.out") {
  return render_ngspice_resistor_divider_dc_netlist(
      ngspice_resistor_divider_dc_config_from_state(state), output);
}

// Whole texts are compared, so a changed space, line order or final newline fails here. Numbers
// carry 17 digits after the point, 18 significant ones, which is enough to read back the same
// double. That is why 1e-12 shows up as 9.99999999999999980e-13.
TEST(NgspiceFixtures, DefaultsRenderExactTexts) {
  EXPECT_EQ(render_ac({}),
            "* Corvantide Ngspice RC low-pass AC fixture\n"
            "Vin in 0 dc 0 ac 1\n"
            "R1 in out 1.00000000000000000e+03\n"
            "C1 out 0 9.99999999999999980e-13\n"
            ".control\n"
            "set filetype=ascii\n"
            "ac dec 20 1.00000000000000000e+06 1.00000000000000000e+10\n"
            "wrdata rc_ac.out v(out)\n"
            "quit\n"
            ".endc\n"
            ".end\n");
  // "ic=0" together with "uic" starts the capacitor at 0 V. Without "uic" ngspice would first
  // solve the DC operating point, where the capacitor already sits at the input voltage, and there
  // would be no charging curve.
  EXPECT_EQ(render_tran({}),
            "* Corvantide Ngspice RC charging transient fixture\n"
            "Vin in 0 dc 1.00000000000000000e+00\n"
            "R1 in out 1.00000000000000000e+03\n"
            "C1 out 0 9.99999999999999980e-13 ic=0\n"
            ".control\n"
            "set filetype=ascii\n"
            "tran 9.99999999999999939e-12 1.00000000000000002e-08 uic\n"
            "wrdata rc_tran.out v(out)\n"
            "quit\n"
            ".endc\n"
            ".end\n");
  // The source line holds a plain 0 because the dc command sets Vin itself during the sweep. The
  // default step of 0.1 has no exact binary form and so prints as 1.00000000000000006e-01.
  EXPECT_EQ(render_dc({}),
            "* Corvantide Ngspice resistor divider DC sweep fixture\n"
            "Vin in 0 dc 0\n"
            "Rtop in out 1.00000000000000000e+03\n"
            "Rbottom out 0 1.00000000000000000e+03\n"
            ".control\n"
            "set filetype=ascii\n"
            "dc Vin 0.00000000000000000e+00 1.00000000000000000e+00 1.00000000000000006e-01\n"
            "wrdata dc.out v(out)\n"
            "quit\n"
            ".endc\n"
            ".end\n");
}

TEST(NgspiceFixtures, CaseValuesReachTheirLines) {
  struct Row {
    const char* name;
    std::function<std::string()> render;
    // A fragment that must occur somewhere in the text; it may span several lines, which also pins
    // their order. The trailing space in "ac dec 1 " matters, since without it "ac dec 10" would
    // match as well.
    const char* line;
  };
  // A 7 V step over a 3 V span is accepted: the step must be positive but need not fit the span.
  // 5e-310 is a subnormal double with fewer significant bits, hence the visible error in
  // 4.99999999999998472e-310.
  const std::vector<Row> rows = {
      {"ac values",
       [] {
         return render_ac({{"resistance_ohm", 2.5e3},
                           {"capacitance_f", 1e-9},
                           {"ac_start_hz", 10.0},
                           {"ac_stop_hz", 1e5},
                           {"points_per_decade", 19.5}});
       },
       "R1 in out 2.50000000000000000e+03\nC1 out 0 1.00000000000000006e-09\n.control\n"
       "set filetype=ascii\nac dec 20 1.00000000000000000e+01 1.00000000000000000e+05\n"},
      {"points_per_decade 0.5 rounds to 1", [] { return render_ac({{"points_per_decade", 0.5}}); },
       "ac dec 1 "},
      {"negative input voltage", [] { return render_tran({{"input_voltage_v", -5.0}}); },
       "Vin in 0 dc -5.00000000000000000e+00\n"},
      {"zero input voltage", [] { return render_tran({{"input_voltage_v", 0.0}}); },
       "Vin in 0 dc 0.00000000000000000e+00\n"},
      {"negative dc start, step wider than the span",
       [] { return render_dc({{"dc_start_v", -2.0}, {"dc_stop_v", 1.0}, {"dc_step_v", 7.0}}); },
       "dc Vin -2.00000000000000000e+00 1.00000000000000000e+00 7.00000000000000000e+00\n"},
      {"keys are case-sensitive and unknown keys ignored",
       [] { return render_ac({{"Resistance_ohm", 5.0}, {"other", 1.0}}); },
       "R1 in out 1.00000000000000000e+03\n"},
      {"output name written as given", [] { return render_dc({}, "dir/x y.out"); },
       "wrdata dir/x y.out v(out)\n"},
      {"large and small exponents",
       [] { return render_tran({{"resistance_ohm", 1e300}, {"capacitance_f", 5e-310}}); },
       "R1 in out 1.00000000000000005e+300\nC1 out 0 4.99999999999998472e-310 ic=0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = row.render();
    EXPECT_NE(text.find(row.line), std::string::npos) << text;
  }
}

TEST(NgspiceFixtures, ConfigFromStateCopiesUncheckedAndRounds) {
  // Calls the conversion directly, because rendering a state with these values would throw before
  // the fields could be inspected.
  const NgspiceRcAcConfig ac = ngspice_rc_ac_config_from_state(
      {{"resistance_ohm", -1.0}, {"ac_stop_hz", kNan}, {"points_per_decade", -2.5}});
  EXPECT_EQ(ac.resistance_ohm, -1.0);
  // NaN is not equal to itself, so EXPECT_EQ could not confirm that it was copied.
  EXPECT_TRUE(std::isnan(ac.ac_stop_hz));
  // Absent from the state above, so the default must survive next to the overridden fields.
  EXPECT_EQ(ac.capacitance_f, 1e-12);
  EXPECT_EQ(ac.points_per_decade, -3);  // half away from zero

  // Out of the 32-bit range or NaN: clamped, and never a usable netlist from NaN.
  EXPECT_EQ(ngspice_rc_ac_config_from_state({{"points_per_decade", kNan}}).points_per_decade, 0);
  // 1e12 lies above 2147483647. Converting an out-of-range double to a 32-bit integer is undefined
  // behaviour in C++, so the limit has to be applied before the cast.
  EXPECT_EQ(ngspice_rc_ac_config_from_state({{"points_per_decade", 1e12}}).points_per_decade,
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(ngspice_rc_ac_config_from_state({{"points_per_decade", -kInf}}).points_per_decade,
            std::numeric_limits<std::int32_t>::min());

  // The infinite stop time passes through unchanged, while the step, which the state does not
  // name, stays at its default.
  const NgspiceRcTranConfig tran = ngspice_rc_tran_config_from_state({{"tran_stop_s", kInf}});
  EXPECT_EQ(tran.tran_stop_s, kInf);
  EXPECT_EQ(tran.tran_step_s, 1e-11);
  const NgspiceResistorDividerDcConfig dc =
      ngspice_resistor_divider_dc_config_from_state({{"dc_step_v", 0.25}});
  EXPECT_EQ(dc.dc_step_v, 0.25);
  EXPECT_EQ(dc.top_resistance_ohm, 1000.0);
}

TEST(NgspiceFixtures, ValidationReportsTheFirstFailedCheck) {
  struct Row {
    const char* name;
    // Deferred so that the throw happens inside the try block below. Rendering while the table is
    // being built would end the test before the first row was checked.
    std::function<std::string()> render;
    // The complete exception text, not a fragment of it.
    const char* message;
  };
  // An override is judged against the defaults of the other keys: an AC stop of 1e5 fails because
  // the start defaults to 1e6, and a transient stop of 1e-11 equals the default step. Rows with
  // "before" in their name break two rules at once to fix the order of the checks. 0.4 points per
  // decade rounds to 0 and is refused, whereas 0.5 rounds to 1 and renders in the table of the
  // earlier test.
  const std::vector<Row> rows = {
      {"ac R zero", [] { return render_ac({{"resistance_ohm", 0.0}}); },
       "resistance_ohm must be positive"},
      {"ac R NaN", [] { return render_ac({{"resistance_ohm", kNan}}); },
       "resistance_ohm must be positive"},
      {"ac R inf", [] { return render_ac({{"resistance_ohm", kInf}}); },
       "resistance_ohm must be positive"},
      {"ac C negative before empty output name",
       [] { return render_ac({{"capacitance_f", -1e-12}}, ""); }, "capacitance_f must be positive"},
      {"ac start zero", [] { return render_ac({{"ac_start_hz", 0.0}}); },
       "ac_start_hz must be positive"},
      {"ac stop below start", [] { return render_ac({{"ac_stop_hz", 1e5}}); },
       "ac_stop_hz must be greater than ac_start_hz"},
      {"ac stop equal start", [] { return render_ac({{"ac_stop_hz", 1e6}}); },
       "ac_stop_hz must be greater than ac_start_hz"},
      {"ac stop zero", [] { return render_ac({{"ac_stop_hz", 0.0}}); },
       "ac_stop_hz must be greater than ac_start_hz"},
      {"ac stop negative", [] { return render_ac({{"ac_stop_hz", -1e9}}); },
       "ac_stop_hz must be greater than ac_start_hz"},
      {"ac stop inf", [] { return render_ac({{"ac_stop_hz", kInf}}); },
       "ac_stop_hz must be greater than ac_start_hz"},
      {"ac stop NaN", [] { return render_ac({{"ac_stop_hz", kNan}}); },
       "ac_stop_hz must be greater than ac_start_hz"},
      {"ac points 0.4", [] { return render_ac({{"points_per_decade", 0.4}}); },
       "points_per_decade must be positive"},
      {"ac points -3", [] { return render_ac({{"points_per_decade", -3.0}}); },
       "points_per_decade must be positive"},
      {"ac points NaN", [] { return render_ac({{"points_per_decade", kNan}}); },
       "points_per_decade must be positive"},
      {"ac empty output", [] { return render_ac({}, ""); }, "output_filename must not be empty"},
      {"tran R negative", [] { return render_tran({{"resistance_ohm", -1.0}}); },
       "resistance_ohm must be positive"},
      {"tran C zero", [] { return render_tran({{"capacitance_f", 0.0}}); },
       "capacitance_f must be positive"},
      {"tran input inf", [] { return render_tran({{"input_voltage_v", -kInf}}); },
       "input_voltage_v must be finite"},
      {"tran input NaN", [] { return render_tran({{"input_voltage_v", kNan}}); },
       "input_voltage_v must be finite"},
      {"tran step zero", [] { return render_tran({{"tran_step_s", 0.0}}); },
       "tran_step_s must be positive"},
      {"tran stop equal step", [] { return render_tran({{"tran_stop_s", 1e-11}}); },
       "tran_stop_s must be greater than tran_step_s"},
      {"tran stop negative", [] { return render_tran({{"tran_stop_s", -1.0}}); },
       "tran_stop_s must be greater than tran_step_s"},
      {"tran empty output", [] { return render_tran({}, ""); }, "output_filename must not be empty"},
      {"dc top zero", [] { return render_dc({{"top_resistance_ohm", 0.0}}); },
       "top_resistance_ohm must be positive"},
      {"dc bottom NaN", [] { return render_dc({{"bottom_resistance_ohm", kNan}}); },
       "bottom_resistance_ohm must be positive"},
      {"dc start inf", [] { return render_dc({{"dc_start_v", -kInf}}); }, "dc_start_v must be finite"},
      {"dc stop NaN", [] { return render_dc({{"dc_stop_v", kNan}}); }, "dc_stop_v must be finite"},
      {"dc step zero before order", [] { return render_dc({{"dc_step_v", 0.0}, {"dc_stop_v", -1.0}}); },
       "dc_step_v must be positive"},
      {"dc stop equal start", [] { return render_dc({{"dc_stop_v", 0.0}}); },
       "dc_stop_v must be greater than dc_start_v"},
      {"dc empty output", [] { return render_dc({}, ""); }, "output_filename must not be empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only std::invalid_argument counts as a rejection. Another exception type would leave the
    // test body, so GoogleTest would fail the test and the remaining rows would not run.
    try {
      const std::string text = row.render();
      // Reached when the renderer accepted the bad value. The failure is non-fatal, so later rows
      // still run.
      ADD_FAILURE() << "rendered instead of failing:\n" << text;
    } catch (const std::invalid_argument& e) {
      // Both sides are C strings; EXPECT_EQ would compare their addresses instead of their
      // characters.
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace cvn
