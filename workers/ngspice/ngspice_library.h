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

// The line the worker's `quit` prints.
inline constexpr const char* kQuitMarker = "corvantide-worker-quit";
// The line a control section's `quit N` prints before it quits, with its
// words: the status ngspice -b would exit with (control_script.h).
inline constexpr const char* kQuitStatusMarker = "corvantide-worker-quit-status";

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
  // Calls on_line, instead of printing it, with each output line that
  // begins with kQuitMarker: a case's `quit` prints one (case_run.h) with
  // the library's state intact, and the caller ends its process there. The
  // call comes from inside the library's output, where no command may run.
  static void intercept_quit(std::function<void(const std::string& line)> on_line);
  // Which output lines count as errors (error_lines.h): all while a circuit
  // loads and its analyses run; only an aborted analysis while a control
  // section runs, since batch mode goes on after a failed command; none
  // while .meas runs or the worker cleans up.
  enum class ErrorWatch { ALL = 0, ABORTS = 1, NONE = 2 };
  static void watch_errors(ErrorWatch watch);
  [[nodiscard]] static const std::vector<std::string>& error_lines();
  // The library signalled its controlled exit: it cannot be used any more.
  [[nodiscard]] static bool exited();
  // ... because a control section ran the library's own quit.
  [[nodiscard]] static bool exited_by_quit();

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
