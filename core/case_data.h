#pragma once

// The vectors of one case, as a simulator produced them: plots in the order
// the analyses ran, each with its scale and its vectors. The ngspice worker
// fills them from the library's memory, the rawfile reader from a file; the
// companion package hands them to Python as numpy arrays without copying
// value by value.

#include <cstddef>
#include <string>
#include <vector>

namespace cvn {

// One vector of a plot.
struct Vector {
  std::string name;  // as the simulator names it: "time", "frequency", "v(out)", "i(v1)", "v1#branch"
  // Physical kind as the simulator labels it ("time", "frequency", "voltage",
  // "current", "notype", ...); empty when unknown.
  std::string type;
  bool is_complex = false;
  // Real data: one double per point. Complex data: two per point, real part
  // then imaginary part (the layout of std::complex<double> and numpy's complex128).
  std::vector<double> values;

  [[nodiscard]] std::size_t point_count() const noexcept {
    return is_complex ? values.size() / 2 : values.size();
  }
};

// One plot: the vectors of one analysis (ngspice's "ac1", "tran1", "op1" ...).
struct Plot {
  std::string name;   // the simulator's plot name or plot type ("AC Analysis", "ac1")
  std::string title;  // the circuit's title line; empty when unknown
  // Name of the scale vector (time, frequency, the swept source), which is also
  // one of the vectors; empty for a plot without scale (an operating point).
  std::string scale;
  bool is_complex = false;  // the plot's data are complex (an AC or noise plot)
  // The plot's data stop before the point count it announced (a killed run).
  bool truncated = false;
  std::vector<Vector> vectors;

  // The vector of that name, or nullptr.
  [[nodiscard]] const Vector* find(const std::string& vector_name) const noexcept {
    for (const Vector& vector : vectors) {
      if (vector.name == vector_name) return &vector;
    }
    return nullptr;
  }
};

// Everything one case returned beside its status.
// A measure of the netlist that a case did not give, and why.
struct MissingMeasure {
  std::string name;    // as the netlist names it, lower-cased by ngspice
  std::string reason;  // the simulator's words ("out of interval")
};

struct CaseData {
  std::vector<Plot> plots;  // in the order the analyses ran
  std::string log;          // the simulator's printed output for this case
  std::vector<MissingMeasure> missing_measures;
};

}  // namespace cvn
