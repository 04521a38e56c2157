/*
 * Turns a case into a settings record, and a settings record into the netlist of one of three
 * small circuits. The _from_state functions only lay the case's values over the record's defaults,
 * so bad values pass through them and are stopped by the require calls that open each render
 * function. The renderer then writes a title line and the circuit's elements, and ends with
 * control_block, which runs the analysis, writes v(out) to the output file and quits.
 */
#include "sessions/ngspice_fixtures.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace cvn {
namespace {

double value_or(const Case& state, const char* key, double fallback) {
  const auto found = state.find(key);
  return found == state.end() ? fallback : found->second;
}

std::int32_t rounded_int32(double value) noexcept {
  // NaN fails both comparisons below and would reach lround. The 0 returned instead is refused
  // later by the points_per_decade check of the AC renderer.
  if (std::isnan(value)) return 0;
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  // lround is only defined inside the range of long; clamp first.
  if (value <= low) return std::numeric_limits<std::int32_t>::min();
  if (value >= high) return std::numeric_limits<std::int32_t>::max();
  // Halves go away from zero: 19.5 gives 20, while 0.4 gives 0.
  return static_cast<std::int32_t>(std::lround(value));
}

// Infinity is also greater than zero, so the finite test is needed as well.
bool positive(double value) noexcept { return std::isfinite(value) && value > 0.0; }

void require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

// %.17e, independent of the host's locale (a Python host may have changed it).
std::string number(double value) {
  // The longest result has 25 characters: sign, digit, point, 17 decimals, e, exponent sign and
  // three exponent digits. 1000 becomes 1.00000000000000000e+03.
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 17);
  if (error != std::errc()) throw std::invalid_argument("number could not be formatted");
  // to_chars writes no terminating zero, so the length comes from end.
  return std::string(buffer, end);
}

// The analysis is a command without a leading dot, because it runs inside the .control block. This
// text must come last in a netlist, since it ends with .end.
std::string control_block(const std::string& analysis, const std::string& output_filename) {
  return ".control\n"
         "set filetype=ascii\n" +
         analysis + "\nwrdata " + output_filename + " v(out)\nquit\n.endc\n.end\n";
}

}  // namespace

NgspiceRcAcConfig ngspice_rc_ac_config_from_state(const Case& state) {
  NgspiceRcAcConfig config;
  // The record's own default is the fallback, so default values are written only in the struct.
  config.resistance_ohm = value_or(state, "resistance_ohm", config.resistance_ohm);
  config.capacitance_f = value_or(state, "capacitance_f", config.capacitance_f);
  config.ac_start_hz = value_or(state, "ac_start_hz", config.ac_start_hz);
  config.ac_stop_hz = value_or(state, "ac_stop_hz", config.ac_stop_hz);
  // A double holds every 32-bit integer exactly, so a missing key gives the default of 20 back
  // unchanged.
  config.points_per_decade =
      rounded_int32(value_or(state, "points_per_decade", config.points_per_decade));
  return config;
}

NgspiceRcTranConfig ngspice_rc_tran_config_from_state(const Case& state) {
  NgspiceRcTranConfig config;
  config.resistance_ohm = value_or(state, "resistance_ohm", config.resistance_ohm);
  config.capacitance_f = value_or(state, "capacitance_f", config.capacitance_f);
  config.input_voltage_v = value_or(state, "input_voltage_v", config.input_voltage_v);
  config.tran_step_s = value_or(state, "tran_step_s", config.tran_step_s);
  config.tran_stop_s = value_or(state, "tran_stop_s", config.tran_stop_s);
  return config;
}

// The resistor keys differ from the RC circuits' resistance_ohm, so a case that sets only that key
// leaves both resistors at 1000 ohms.
NgspiceResistorDividerDcConfig ngspice_resistor_divider_dc_config_from_state(const Case& state) {
  NgspiceResistorDividerDcConfig config;
  config.top_resistance_ohm = value_or(state, "top_resistance_ohm", config.top_resistance_ohm);
  config.bottom_resistance_ohm =
      value_or(state, "bottom_resistance_ohm", config.bottom_resistance_ohm);
  config.dc_start_v = value_or(state, "dc_start_v", config.dc_start_v);
  config.dc_stop_v = value_or(state, "dc_stop_v", config.dc_stop_v);
  config.dc_step_v = value_or(state, "dc_step_v", config.dc_step_v);
  return config;
}

std::string render_ngspice_rc_ac_netlist(const NgspiceRcAcConfig& config,
                                         const std::string& output_filename) {
  require(positive(config.resistance_ohm), "resistance_ohm must be positive");
  require(positive(config.capacitance_f), "capacitance_f must be positive");
  require(positive(config.ac_start_hz), "ac_start_hz must be positive");
  // The comparison alone would let an infinite stop frequency through, so the stop value gets the
  // positive test too.
  require(positive(config.ac_stop_hz) && config.ac_start_hz < config.ac_stop_hz,
          "ac_stop_hz must be greater than ac_start_hz");
  require(config.points_per_decade >= 1, "points_per_decade must be positive");
  require(!output_filename.empty(), "output_filename must not be empty");
  // ngspice takes the first line as the title, so no element may stand there. The source has an AC
  // amplitude of 1, which makes v(out) the transfer function itself. The defaults sweep 1e6 to
  // 1e10 Hz, four decades at 20 points each.
  return "* Corvantide Ngspice RC low-pass AC fixture\n"
         "Vin in 0 dc 0 ac 1\n"
         "R1 in out " +
         number(config.resistance_ohm) + "\nC1 out 0 " + number(config.capacitance_f) + "\n" +
         control_block("ac dec " + std::to_string(config.points_per_decade) + " " +
                           number(config.ac_start_hz) + " " + number(config.ac_stop_hz),
                       output_filename);
}

std::string render_ngspice_rc_tran_netlist(const NgspiceRcTranConfig& config,
                                           const std::string& output_filename) {
  require(positive(config.resistance_ohm), "resistance_ohm must be positive");
  require(positive(config.capacitance_f), "capacitance_f must be positive");
  // Zero and negative inputs are accepted here, unlike for the resistance and capacitance.
  require(std::isfinite(config.input_voltage_v), "input_voltage_v must be finite");
  require(positive(config.tran_step_s), "tran_step_s must be positive");
  require(positive(config.tran_stop_s) && config.tran_step_s < config.tran_stop_s,
          "tran_stop_s must be greater than tran_step_s");
  require(!output_filename.empty(), "output_filename must not be empty");
  // With uic ngspice skips the operating point and starts from ic=0; otherwise the capacitor would
  // begin already charged to Vin and the curve would be flat. The default RC is 1000 * 1e-12 = 1
  // ns, so the 10 ns stop time covers ten time constants.
  return "* Corvantide Ngspice RC charging transient fixture\n"
         "Vin in 0 dc " +
         number(config.input_voltage_v) + "\nR1 in out " + number(config.resistance_ohm) +
         "\nC1 out 0 " + number(config.capacitance_f) + " ic=0\n" +
         control_block(
             "tran " + number(config.tran_step_s) + " " + number(config.tran_stop_s) + " uic",
             output_filename);
}

std::string render_ngspice_resistor_divider_dc_netlist(const NgspiceResistorDividerDcConfig& config,
                                                       const std::string& output_filename) {
  require(positive(config.top_resistance_ohm), "top_resistance_ohm must be positive");
  require(positive(config.bottom_resistance_ohm), "bottom_resistance_ohm must be positive");
  require(std::isfinite(config.dc_start_v), "dc_start_v must be finite");
  require(std::isfinite(config.dc_stop_v), "dc_stop_v must be finite");
  require(positive(config.dc_step_v), "dc_step_v must be positive");
  // The step must be positive, so only rising sweeps are accepted; the limits themselves may be
  // negative, such as -1 to 1.
  require(config.dc_start_v < config.dc_stop_v, "dc_stop_v must be greater than dc_start_v");
  require(!output_filename.empty(), "output_filename must not be empty");
  // The `dc 0` of Vin is replaced by the swept values during the analysis. With the default equal
  // resistors v(out) is half of Vin, so it rises from 0 to 0.5 V.
  return "* Corvantide Ngspice resistor divider DC sweep fixture\n"
         "Vin in 0 dc 0\n"
         "Rtop in out " +
         number(config.top_resistance_ohm) + "\nRbottom out 0 " +
         number(config.bottom_resistance_ohm) + "\n" +
         control_block("dc Vin " + number(config.dc_start_v) + " " + number(config.dc_stop_v) +
                           " " + number(config.dc_step_v),
                       output_filename);
}

}  // namespace cvn
