/*
 * Sorts the entries of a case by key into temperature, seed, library sections and plain
 * parameters, and builds the library keys that this sorting takes apart again. Values are checked
 * before they are stored, and a bad one throws, so a caller gets a whole result or none.
 */
#include "netlist/case_choices.h"

#include <cmath>
#include <stdexcept>

#include "netlist/ngspice_statements.h"

namespace cvn {

bool is_reserved_case_key(std::string_view name) noexcept {
  const std::string lowered = lower_ascii(std::string(name));
  return lowered == kTemperatureKey || lowered == kSeedKey || lowered == kLibraryKey;
}

std::string library_choice_key(const std::string& file, const std::string& section) {
  std::string key(kLibraryKey);
  if (!file.empty()) key += ":" + file;
  return key + "=" + section;
}

CaseChoices split_case_choices(const Case& values) {
  CaseChoices choices;
  for (const auto& [name, value] : values) {
    if (name == kTemperatureKey) {
      if (!std::isfinite(value)) {
        throw std::invalid_argument("temp is not finite: " + std::to_string(value));
      }
      choices.temperature_celsius = value;
    } else if (name == kSeedKey) {
      // The range test is negated so that NaN, for which both comparisons are false, is refused
      // too. It also keeps the cast below within the integer's range; 2.5 fails the floor test.
      if (!(value >= 0.0 && value <= static_cast<double>(kLargestSeed)) || value != std::floor(value)) {
        throw std::invalid_argument("seed must be a whole number from 0 to " +
                                    std::to_string(kLargestSeed) + ": " + std::to_string(value));
      }
      choices.seed = static_cast<std::int64_t>(value);
    } else if (name.rfind(kLibraryKey, 0) == 0 &&
               (name.size() > kLibraryKey.size() &&
                (name[kLibraryKey.size()] == '=' || name[kLibraryKey.size()] == ':'))) {
      // The first '=' ends the file name, so a section may contain one and a file name may not. In
      // "lib:a.lib=tt" it is at 9, which gives the file substr(4, 5), "a.lib", and the section
      // "tt".
      const std::size_t equals = name.find('=');
      LibraryChoice choice;
      if (name[kLibraryKey.size()] == ':') {
        if (equals == std::string::npos) {
          throw std::invalid_argument("a library choice needs a section: " + name);
        }
        choice.file = name.substr(kLibraryKey.size() + 1, equals - kLibraryKey.size() - 1);
      }
      choice.section = equals == std::string::npos ? std::string() : name.substr(equals + 1);
      if (choice.section.empty() || (name[kLibraryKey.size()] == ':' && choice.file.empty())) {
        throw std::invalid_argument("a library choice is lib=SECTION or lib:FILE=SECTION: " + name);
      }
      choices.libraries.push_back(std::move(choice));
    } else {
      // A name that merely starts with "lib", such as "libx", is a parameter too, since neither
      // '=' nor ':' follows the prefix.
      choices.parameters.emplace(name, value);
    }
  }
  return choices;
}

}  // namespace cvn
