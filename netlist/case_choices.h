#pragma once

// The keys of a case that are not netlist parameters: the circuit's
// temperature, the Monte Carlo seed and the section of a `.lib FILE SECTION`
// line. A case is a map of names to numbers, so a section travels in its key:
//
//   "temp"             the temperature in degrees Celsius, as `.temp` sets it
//   "seed"             the seed of ngspice's random numbers, as `.option seed=N`
//   "lib=SECTION"      the section of the netlist's one `.lib FILE SECTION` line
//   "lib:NAME=SECTION" the section of the `.lib` line whose file is named NAME
//                      (its last path component, or the path as written)
//
// The value of a "lib" key is ignored (0 by convention). No netlist parameter
// may have a reserved name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netlist/netlist_parameters.h"

namespace cvn {

inline constexpr std::string_view kTemperatureKey = "temp";
inline constexpr std::string_view kSeedKey = "seed";
inline constexpr std::string_view kLibraryKey = "lib";

// The largest seed a case may give: ngspice keeps its seed in an int.
inline constexpr std::int64_t kLargestSeed = 2147483647;

struct LibraryChoice {
  std::string file;     // "" for the netlist's only `.lib` line with a section
  std::string section;  // as the case gives it
};

struct CaseChoices {
  Case parameters;  // the netlist parameters of the case
  std::optional<double> temperature_celsius;
  std::optional<std::int64_t> seed;
  std::vector<LibraryChoice> libraries;
};

// True for "temp", "seed" and "lib" (any case), which no netlist parameter
// may be named.
[[nodiscard]] bool is_reserved_case_key(std::string_view name) noexcept;

// Splits a case into its parameters and its reserved keys. Throws
// std::invalid_argument for a temperature that is not finite, a seed that is
// not a whole number from 0 to kLargestSeed, or a malformed "lib" key.
[[nodiscard]] CaseChoices split_case_choices(const Case& values);

// The key that chooses a section: "lib=SECTION", or "lib:FILE=SECTION".
[[nodiscard]] std::string library_choice_key(const std::string& file, const std::string& section);

}  // namespace cvn
