#pragma once

// Shared pieces of the Spectre session tests: where the emulator and the
// fixture netlist are, and a few lines of PSF ASCII reading to check what the
// emulator wrote.

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cvn::testing {

inline std::string spectre_emulator_path() {
  return std::string(CORVANTIDE_SOURCE_DIR) + "/tests/tools/spectre_emulator.py";
}

inline std::string spectre_rc_netlist_path() {
  return std::string(CORVANTIDE_SOURCE_DIR) + "/tests/fixtures/spectre/rc_lowpass.scs";
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One VALUE entry: a quoted name, then a number, a quoted type word and a
// number, or a parenthesised complex pair.
struct PsfEntry {
  std::string name;
  std::complex<double> value;
};

inline std::vector<PsfEntry> read_psf_values(const std::string& path) {
  std::vector<PsfEntry> entries;
  std::ifstream in(path);
  std::string line;
  bool in_values = false;
  while (std::getline(in, line)) {
    if (line == "END") break;
    if (line == "VALUE") {
      in_values = true;
      continue;
    }
    if (!in_values || line.size() < 2 || line.front() != '"') continue;
    const std::size_t close = line.find('"', 1);
    PsfEntry entry;
    entry.name = line.substr(1, close - 1);
    std::string rest = line.substr(close + 1);
    if (const std::size_t type_end = rest.rfind('"'); type_end != std::string::npos) {
      rest = rest.substr(type_end + 1);  // drop a quoted type word
    }
    for (char& c : rest) {
      if (c == '(' || c == ')') c = ' ';
    }
    std::istringstream numbers(rest);
    double re = 0.0;
    double im = 0.0;
    numbers >> re;
    if (!(numbers >> im)) im = 0.0;
    entry.value = {re, im};
    entries.push_back(entry);
  }
  return entries;
}

// Values of one signal, paired with the sweep entry that precedes each.
struct SweptSignal {
  std::vector<double> sweep;
  std::vector<std::complex<double>> values;
};

inline SweptSignal read_swept_signal(const std::string& path, const std::string& sweep_name,
                                     const std::string& signal) {
  SweptSignal result;
  double current = 0.0;
  for (const PsfEntry& entry : read_psf_values(path)) {
    if (entry.name == sweep_name) current = entry.value.real();
    if (entry.name == signal) {
      result.sweep.push_back(current);
      result.values.push_back(entry.value);
    }
  }
  return result;
}

// The frequency where |H| first falls to 1/sqrt(2), interpolated on a log axis; NaN if never.
inline double minus_3db_frequency(const SweptSignal& ac) {
  const double level = 1.0 / std::sqrt(2.0);
  for (std::size_t i = 1; i < ac.values.size(); ++i) {
    const double a = std::abs(ac.values[i - 1]);
    const double b = std::abs(ac.values[i]);
    if (a >= level && b < level) {
      const double t = (a - level) / (a - b);
      return std::exp(std::log(ac.sweep[i - 1]) + t * (std::log(ac.sweep[i]) - std::log(ac.sweep[i - 1])));
    }
  }
  return std::nan("");
}

}  // namespace cvn::testing
