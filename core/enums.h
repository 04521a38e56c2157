#pragma once

#include <cstdint>

namespace cvn {

// Format of a task's output on disk.
enum class ResultFormat : std::int32_t {
  UNKNOWN = 0,        // not known; readers detect the format from the files
  PSF_ASCII = 1,      // PSF in its ASCII form
  BIN_PSF = 2,        // binary PSF; not readable in this build
  PSFXL = 3,          // PSFXL; not readable
  NSPICE_WRDATA = 4,  // whitespace-separated text written by ngspice's wrdata
};

// Which simulator runs the cases.
enum class SimulatorKind : std::int32_t {
  SPECTRE = 0,
  NGSPICE = 1,
};

// Which built-in fixture netlist an ngspice session runs.
enum class NgspiceBuiltinTask : std::int32_t {
  RC_AC = 0,
  RC_TRAN = 1,
  RESISTOR_DIVIDER_DC = 2,
};

// Lower-case texts used in option strings; "unknown" for values outside the tables.
[[nodiscard]] const char* to_string(ResultFormat format) noexcept;
[[nodiscard]] const char* to_string(SimulatorKind kind) noexcept;
[[nodiscard]] const char* to_string(NgspiceBuiltinTask task) noexcept;

}  // namespace cvn
