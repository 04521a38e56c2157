#pragma once

// The three circuits an ngspice session runs: their settings, how a case
// fills them, and the netlist text written for ngspice. Pure functions: no
// files, no processes, no shared state.

#include <cstdint>
#include <string>

#include "engine/simulator_session.h"

namespace cvn {

// RC low-pass (Vin -> R1 -> out, C1 to ground) swept in small-signal AC.
struct NgspiceRcAcConfig {
  double resistance_ohm = 1000.0;     // R1, ohms
  double capacitance_f = 1e-12;       // C1, farads
  double ac_start_hz = 1e6;           // first sweep frequency, hertz
  double ac_stop_hz = 1e10;           // last sweep frequency, hertz
  std::int32_t points_per_decade = 20;
};

// The same RC circuit charging from a DC step, the capacitor starting at 0 V.
struct NgspiceRcTranConfig {
  double resistance_ohm = 1000.0;  // R1, ohms
  double capacitance_f = 1e-12;    // C1, farads
  double input_voltage_v = 1.0;    // DC value of Vin, volts
  double tran_step_s = 1e-11;      // transient step, seconds
  double tran_stop_s = 1e-8;       // transient stop time, seconds
};

// Resistor divider (Vin -> Rtop -> out, Rbottom to ground) with Vin swept in DC.
struct NgspiceResistorDividerDcConfig {
  double top_resistance_ohm = 1000.0;     // Rtop, ohms
  double bottom_resistance_ohm = 1000.0;  // Rbottom, ohms
  double dc_start_v = 0.0;                // first Vin value, volts
  double dc_stop_v = 1.0;                 // last Vin value, volts
  double dc_step_v = 0.1;                 // Vin increment, volts
};

// Fill a record from a case: each field under its own name (exact match), the
// default when the key is missing; other keys are ignored. Values are copied
// unchecked; points_per_decade is rounded half away from zero and clamped to
// 32 bits (NaN gives 0). Never throw (allocation failure aside).
[[nodiscard]] NgspiceRcAcConfig ngspice_rc_ac_config_from_state(const Case& state);
[[nodiscard]] NgspiceRcTranConfig ngspice_rc_tran_config_from_state(const Case& state);
[[nodiscard]] NgspiceResistorDividerDcConfig ngspice_resistor_divider_dc_config_from_state(
    const Case& state);

// Validate a record and render its netlist; output_filename goes into the
// wrdata line as given. Throw std::invalid_argument with the message of the
// first failed check. Numbers are written like printf's %.17e.
[[nodiscard]] std::string render_ngspice_rc_ac_netlist(const NgspiceRcAcConfig& config,
                                                       const std::string& output_filename);
[[nodiscard]] std::string render_ngspice_rc_tran_netlist(const NgspiceRcTranConfig& config,
                                                         const std::string& output_filename);
[[nodiscard]] std::string render_ngspice_resistor_divider_dc_netlist(
    const NgspiceResistorDividerDcConfig& config, const std::string& output_filename);

}  // namespace cvn
