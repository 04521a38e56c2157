#include "workers/ngspice/ngspice_library.h"

#include <ngspice/sharedspice.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "workers/ngspice/error_lines.h"

namespace cvn::worker {
namespace {

// ngspice keeps a `.meas` result in full precision but hands it over only as
// printed text (measure_output.h). It prints `when` measures and `param=`
// ones with the precision this variable names (6 significant digits without
// it); 16 digits after the point in %.*e are 17 significant ones, which every
// double round-trips through. Other kinds (find, max, trig/targ ...) it
// prints with 7, whatever the variable says.
constexpr const char* kMeasurePrecisionVariable = "NGSPICE_MEAS_PRECISION";
constexpr const char* kFullMeasurePrecision = "16";

struct State {
  NgspiceLibrary::LineSink sink;
  std::string version;
  NgspiceLibrary::ErrorWatch watch = NgspiceLibrary::ErrorWatch::ALL;
  bool exited = false;
  bool exited_by_quit = false;
  std::function<void(const std::string&)> on_quit;
  std::vector<std::string> error_lines;
  MeasureOutput measures;
  std::vector<std::string> released;  // lines the measure reader held and let go
  // Plot type name ("ac1") -> its scale vector's name and the circuit title,
  // from the init data the library sends as each analysis starts.
  std::map<std::string, std::pair<std::string, std::string>> scales;
  // Plots an analysis made without a single vector: the library prints an
  // error when asked for their vectors, and a print from inside the output
  // callback (where a `quit` is answered) deadlocks on the library's output
  // lock (is_empty_plot).
  std::set<std::string> empty_plots;
};

State& state() {
  static State instance;
  return instance;
}

void record_if_error(State& s, const std::string& line) {
  const bool error = s.watch == NgspiceLibrary::ErrorWatch::ALL    ? is_error_line(line)
                     : s.watch == NgspiceLibrary::ErrorWatch::ABORTS ? is_abort_line(line)
                                                                     : false;
  if (error) s.error_lines.push_back(line);
}

int on_output(char* text, int /*id*/, void* /*user*/) {
  if (text == nullptr) return 0;
  std::string line(text);
  for (const char* prefix : {"stdout ", "stderr "}) {
    if (line.rfind(prefix, 0) == 0) {
      line.erase(0, std::strlen(prefix));
      break;
    }
  }
  State& s = state();
  if (s.version.empty()) {
    // The banner "** ngspice-39 shared library".
    const std::size_t at = line.find("ngspice-");
    if (at != std::string::npos && line.find("shared library") != std::string::npos) {
      const std::size_t end = line.find(' ', at);
      s.version = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  if (s.on_quit && line.rfind(kQuitMarker, 0) == 0) {
    s.on_quit(line);
    return 0;
  }
  s.released.clear();
  const bool measure_line = s.measures.line(line, &s.released);
  for (const std::string& released : s.released) record_if_error(s, released);
  if (!measure_line) record_if_error(s, line);
  if (s.sink) s.sink(line);
  return 0;
}

int on_exit(int /*status*/, NG_BOOL /*unload*/, NG_BOOL quit, int /*id*/, void* /*user*/) {
  state().exited = true;
  state().exited_by_quit = quit;
  return 0;
}

int on_init_data(pvecinfoall info, int /*id*/, void* /*user*/) {
  if (info == nullptr || info->type == nullptr) return 0;
  state().scales[info->type].second = info->title != nullptr ? info->title : "";
  if (info->veccount == 0) state().empty_plots.insert(info->type);
  for (int i = 0; i < info->veccount; ++i) {
    const pvecinfo vector = info->vecs[i];
    if (vector == nullptr || vector->pdvecscale == nullptr) continue;
    // pdvecscale points to the scale's struct dvec, whose first member is
    // its name (char* v_name); sharedspice.h offers no other way to the scale.
    const char* scale_name = *static_cast<char* const*>(vector->pdvecscale);
    if (scale_name != nullptr) state().scales[info->type].first = scale_name;
    break;
  }
  return 0;
}

}  // namespace

const char* vector_type_text(int type) noexcept {
  // ngspice's enum simvar_type (SV_NOTYPE = 0 ...).
  static constexpr const char* kNames[] = {
      "notype",   "time",     "frequency", "voltage",    "current",     "voltage-density",
      "current-density", "sqr-voltage-density", "sqr-current-density", "sqr-voltage",
      "sqr-current", "pole",  "zero",      "sparam",     "temp-sweep",  "res-sweep",
      "impedance", "admittance", "power",  "phase",      "decibel",     "capacitance",
      "charge"};
  if (type < 0 || static_cast<std::size_t>(type) >= std::size(kNames)) return "notype";
  return kNames[type];
}

bool NgspiceLibrary::initialise(LineSink sink, std::string* error) {
  state().sink = std::move(sink);
  // Before the library starts; the only other thread, the host watcher, reads
  // no environment. A value the user set for ngspice -b does not change what
  // the worker reads.
  if (setenv(kMeasurePrecisionVariable, kFullMeasurePrecision, 1) != 0) {
    *error = std::string("cannot set ") + kMeasurePrecisionVariable + ": " + std::strerror(errno);
    return false;
  }
  // No status callback: without one the library skips its progress report,
  // which otherwise reads the clock and formats a text at every point. No
  // data callback either: with one it hands over every vector at every point.
  const int status =
      ngSpice_Init(on_output, nullptr, on_exit, nullptr, on_init_data, nullptr, nullptr);
  if (status != 0 || state().exited) {
    *error = "ngSpice_Init failed with status " + std::to_string(status);
    return false;
  }
  return true;
}

const std::string& NgspiceLibrary::version() { return state().version; }

void NgspiceLibrary::begin_case() {
  state().error_lines.clear();
  state().measures.clear();
  state().scales.clear();
  state().empty_plots.clear();
  state().watch = ErrorWatch::ALL;
}

void NgspiceLibrary::end_case_output() {
  State& s = state();
  s.released.clear();
  s.measures.end(&s.released);
  for (const std::string& released : s.released) record_if_error(s, released);
}

const MeasureOutput& NgspiceLibrary::measures() { return state().measures; }

void NgspiceLibrary::intercept_quit(std::function<void(const std::string&)> on_line) {
  state().on_quit = std::move(on_line);
}

void NgspiceLibrary::watch_errors(ErrorWatch watch) { state().watch = watch; }

const std::vector<std::string>& NgspiceLibrary::error_lines() { return state().error_lines; }

bool NgspiceLibrary::exited() { return state().exited; }

bool NgspiceLibrary::exited_by_quit() { return state().exited_by_quit; }

void NgspiceLibrary::command(const std::string& text) {
  std::string copy = text;  // ngSpice_Command takes a mutable string
  (void)ngSpice_Command(copy.data());
}

bool NgspiceLibrary::load_circuit(const std::vector<std::string>& lines) {
  std::vector<std::string> copies = lines;
  std::vector<char*> pointers;
  pointers.reserve(copies.size() + 1);
  for (std::string& line : copies) pointers.push_back(line.data());
  pointers.push_back(nullptr);
  return ngSpice_Circ(pointers.data()) == 0 && !state().exited;
}

std::vector<std::string> NgspiceLibrary::plot_names() {
  std::vector<std::string> names;
  for (char** name = ngSpice_AllPlots(); name != nullptr && *name != nullptr; ++name) {
    names.emplace_back(*name);
  }
  // The library lists the newest plot first.
  std::reverse(names.begin(), names.end());
  return names;
}

namespace {

// An operating point of an empty circuit has no vector, and the library
// sends no init data for it (every other operating point has some); the
// plots of other analyses always have their scale.
bool is_empty_plot(const std::string& name) {
  const State& s = state();
  if (s.empty_plots.count(name) != 0) return true;
  if (name.size() < 3 || name.compare(0, 2, "op") != 0) return false;
  if (name.find_first_not_of("0123456789", 2) != std::string::npos) return false;
  return s.scales.find(name) == s.scales.end();
}

}  // namespace

std::vector<PlotView> NgspiceLibrary::read_plots() {
  static_assert(sizeof(ngcomplex_t) == 2 * sizeof(double),
                "complex values are sent as interleaved doubles");
  std::vector<PlotView> plots;
  for (const std::string& plot_name : plot_names()) {
    if (plot_name == "const" || is_empty_plot(plot_name)) continue;
    PlotView plot;
    plot.name = plot_name;
    const auto scale = state().scales.find(plot_name);
    if (scale != state().scales.end()) {
      plot.scale = scale->second.first;
      plot.title = scale->second.second;
    }
    char** vector_names = ngSpice_AllVecs(const_cast<char*>(plot_name.c_str()));
    std::size_t count = 0;
    while (vector_names != nullptr && vector_names[count] != nullptr) ++count;
    plot.vectors.reserve(count);
    std::string qualified = plot_name + ".";
    const std::size_t prefix = qualified.size();
    // Newest first as well: the scale, made first, comes last.
    for (std::size_t i = count; i-- > 0;) {
      qualified.resize(prefix);
      qualified += vector_names[i];
      const pvector_info info = ngGet_Vec_Info(qualified.data());
      if (info == nullptr || info->v_length < 0) continue;
      VectorView vector;
      vector.name = vector_names[i];
      vector.type = vector_type_text(info->v_type);
      const auto length = static_cast<std::size_t>(info->v_length);
      if (info->v_compdata != nullptr) {
        vector.is_complex = true;
        vector.values = &info->v_compdata[0].cx_real;
        vector.value_count = 2 * length;
      } else if (info->v_realdata != nullptr) {
        vector.values = info->v_realdata;
        vector.value_count = length;
      }
      plot.is_complex = plot.is_complex || vector.is_complex;
      plot.vectors.push_back(std::move(vector));
    }
    plots.push_back(std::move(plot));
  }
  return plots;
}

}  // namespace cvn::worker
