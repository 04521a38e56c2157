#pragma once

// The worker's one ngspice shared library: initialisation with callbacks,
// commands, circuits, and reading the plots of a run. libngspice is a
// process-wide singleton, so this is too; it is used from the worker's main
// thread only (the library calls the callbacks on the thread that runs a
// command, since every command here runs synchronously).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cstddef>

#include "workers/ngspice/measure_output.h"

namespace cvn::worker {

// One vector of a plot as the library holds it. A complex vector's values
// are the library's {real, imaginary} pairs, laid out as interleaved doubles.
struct VectorView {
  std::string name;
  std::string type;
  bool is_complex = false;
  const double* values = nullptr;
  std::size_t value_count = 0;  // doubles, i.e. twice the points when complex
};

struct PlotView {
  std::string name;
  std::string title;
  std::string scale;
  bool is_complex = false;
  std::vector<VectorView> vectors;
};

class NgspiceLibrary {
 public:
  // Called with every output line of the library (without its "stdout " or
  // "stderr " prefix), as it is printed.
  using LineSink = std::function<void(const std::string& line)>;

  // Initialises the library; false with a reason when it refuses.
  [[nodiscard]] static bool initialise(LineSink sink, std::string* error);

  // "ngspice-39", from the library's start-up banner; informational only.
  [[nodiscard]] static const std::string& version();

  // Starts a new case: forgets error lines, measures, a quit and plot
  // scales seen before.
  static void begin_case();
  // Ends a case's output: lines held as possible reasons of a failed
  // measure that were none count as ordinary output again.
  static void end_case_output();
  // The netlist's `.meas` results of the case, as ngspice printed them.
  [[nodiscard]] static const MeasureOutput& measures();
  // The case's control section ran `quit` (the deck's jump to its end).
  [[nodiscard]] static bool quit_requested();
  // Whether error lines (error_lines.h) are recorded; off while .meas runs.
  static void watch_errors(bool on);
  [[nodiscard]] static const std::vector<std::string>& error_lines();
  // The library signalled its controlled exit: it cannot be used any more.
  [[nodiscard]] static bool exited();

  // Runs one command synchronously. ngSpice_Command's return value proves
  // nothing about success; callers look at error_lines() and exited().
  static void command(const std::string& text);
  // Loads a circuit from its lines; false when the library refused it.
  [[nodiscard]] static bool load_circuit(const std::vector<std::string>& lines);

  // Names of the plots, in the order the analyses ran ("const" included).
  [[nodiscard]] static std::vector<std::string> plot_names();
  // Every plot but "const", in the order the analyses ran, with every
  // vector. The values are not copied: each VectorView points into the
  // library's own buffers, valid until the next command.
  [[nodiscard]] static std::vector<PlotView> read_plots();
};

// ngspice's vector type numbers as text ("time", "frequency", "voltage" ...).
[[nodiscard]] const char* vector_type_text(int type) noexcept;

}  // namespace cvn::worker
