/*
 * Exposes the core simulation to Python as two classes, Simulation and SimulationResult. The
 * constructor's texts are parsed into core options once, before the core object is built, so a
 * misspelled option raises at construction and not in run. Parameters, runs and cleanup are then
 * forwarded to that one core object. A run gives back results whose read methods pass the core's
 * data through to_python, and whose message and detail go through valid_utf8 on the way out. In a
 * with statement, leaving the block calls cleanup.
 */
#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/interruptible_wait.h"
#include "python/records.h"
#include "python/utf8_text.h"
#include "workflow/simulation.h"

namespace py = pybind11;

namespace corvantide::python {
namespace {

// Option texts accepted by the Simulation constructor (exact, case-sensitive).
cvn::SimulatorKind parse_simulator(const std::string& text) {
  if (text == "spectre") return cvn::SimulatorKind::SPECTRE;
  if (text == "ngspice") return cvn::SimulatorKind::NGSPICE;
  // pybind11 translates std::invalid_argument into ValueError, which is what a Python caller sees
  // for a misspelled option.
  throw std::invalid_argument("unsupported simulator: " + text);
}

// Compares text with the core's own spelling of each listed format, so no second table of names
// has to be kept in step. A format added to the core enum is refused here until it is added to
// this list too.
cvn::ResultFormat parse_result_format(const std::string& text) {
  for (cvn::ResultFormat format :
       {cvn::ResultFormat::UNKNOWN, cvn::ResultFormat::PSF_ASCII, cvn::ResultFormat::BIN_PSF,
        cvn::ResultFormat::PSFXL, cvn::ResultFormat::NSPICE_WRDATA}) {
    if (text == cvn::to_string(format)) return format;
  }
  throw std::invalid_argument("unsupported result_format: " + text);
}

// Works like parse_result_format: the loop list decides which tasks Python can ask for, to_string
// how they are spelled. The text is checked for every simulator, so a bad task name raises even
// with "spectre".
cvn::NgspiceBuiltinTask parse_ngspice_task(const std::string& text) {
  for (cvn::NgspiceBuiltinTask task :
       {cvn::NgspiceBuiltinTask::RC_AC, cvn::NgspiceBuiltinTask::RC_TRAN,
        cvn::NgspiceBuiltinTask::RESISTOR_DIVIDER_DC}) {
    if (text == cvn::to_string(task)) return task;
  }
  throw std::invalid_argument("unsupported ngspice_task: " + text);
}

// Owns the one core simulation of a Python Simulation object.
class PySimulation {
 public:
  PySimulation(const std::string& netlist_path, const std::string& simulator,
               std::int32_t workers, const std::string& work_dir_base,
               const std::string& workspace_namespace, std::int32_t timeout_seconds,
               std::int32_t restart_attempts, const std::string& result_format,
               const std::string& ngspice_task)
      : simulation_(make_options(netlist_path, simulator, workers, work_dir_base,
                                 workspace_namespace, timeout_seconds, restart_attempts,
                                 result_format, ngspice_task)) {}

  // None registers the parameter without a default. Any other value must convert to double: 3
  // becomes 3.0, while the string "3" makes the cast throw, and the parameter is not added.
  void add_parameter(const std::string& name, const py::object& default_value) {
    if (default_value.is_none()) {
      simulation_.add_parameter(name);
    } else {
      simulation_.add_parameter(name, default_value.cast<double>());
    }
  }

  // The batch runs on a core thread; Ctrl-C stops it (its simulators are
  // killed) and raises KeyboardInterrupt here. Other Python threads run
  // meanwhile.
  std::vector<cvn::SimulationResult> run(std::vector<cvn::Case> cases) {
    // The lambda holds cases by reference, and the vector is a by-value parameter living in this
    // frame. That is sound as long as run_interruptibly comes back only after the core thread has
    // finished with the lambda, also on the Ctrl-C path; a detached thread would read a destroyed
    // vector.
    return run_interruptibly(
        [this, &cases](std::stop_token stop) { return simulation_.run(cases, std::move(stop)); });
  }

  // __exit__ calls this as well, so a with block that also calls cleanup itself runs the core's
  // cleanup twice.
  void cleanup() { simulation_.cleanup(); }
  [[nodiscard]] std::string workspace_root() const { return simulation_.workspace_root(); }

 private:
  // Static because it runs in the constructor's initializer list, when simulation_ does not exist
  // yet. A parser that throws here leaves no core object behind.
  static cvn::SimulationOptions make_options(
      const std::string& netlist_path, const std::string& simulator, std::int32_t workers,
      const std::string& work_dir_base, const std::string& workspace_namespace,
      std::int32_t timeout_seconds, std::int32_t restart_attempts,
      const std::string& result_format, const std::string& ngspice_task) {
    cvn::SimulationOptions options;
    // The three texts that can be refused are parsed first, in this order, so with several bad
    // ones the error names the first: simulator="x" with result_format="y" reports "unsupported
    // simulator: x". The other values are passed on without a check at this level.
    options.simulator = parse_simulator(simulator);
    options.result_format = parse_result_format(result_format);
    options.ngspice_task = parse_ngspice_task(ngspice_task);
    options.netlist_path = netlist_path;
    options.workers = workers;
    options.work_dir_base = work_dir_base;
    options.workspace_namespace = workspace_namespace;
    options.timeout_seconds = timeout_seconds;
    options.restart_attempts = restart_attempts;
    return options;
  }

  // Held by value, so the core simulation is destroyed together with the Python object that wraps
  // it.
  cvn::Simulation simulation_;
};

}  // namespace

void register_workflow(py::module_& m) {
  // Registered before Simulation, so that the signature pybind11 writes for run can name the
  // Python class instead of the C++ type. There is no py::init: Python code gets results from the
  // core and cannot construct them.
  py::class_<cvn::SimulationResult>(m, "SimulationResult")
      .def("ok", &cvn::SimulationResult::ok)
      .def("status_text", &cvn::SimulationResult::status_text)
      .def_property_readonly("status", &cvn::SimulationResult::status)
      .def_property_readonly("message",
                             [](const cvn::SimulationResult& r) { return valid_utf8(r.message()); })
      .def_property_readonly("detail", [](const cvn::SimulationResult& r) { return valid_utf8(r.detail()); })
      .def_property_readonly("work_dir", &cvn::SimulationResult::work_dir)
      .def_property_readonly("result_format",
                             [](const cvn::SimulationResult& r) {
                               // The same to_string spelling that parse_result_format compares
                               // with, so for the formats listed there this text can be given back
                               // as a result_format argument.
                               return std::string(cvn::to_string(r.result_format()));
                             })
      .def(
          "read_dc",
          [](const cvn::SimulationResult& r, const std::string& signal_name) {
            return to_python(r.read_dc(signal_name));
          },
          py::arg("signal_name"))
      .def(
          "read_dc_sweep",
          [](const cvn::SimulationResult& r, const std::string& sweep_name,
             const std::string& signal_name, const std::string& filename) {
            return to_python(r.read_dc_sweep(sweep_name, signal_name, filename));
          },
          py::arg("sweep_name"), py::arg("signal_name"), py::arg("filename") = "dc.dc")
      .def(
          "read_ac",
          [](const cvn::SimulationResult& r, const std::string& signal_name,
             const std::string& filename) { return to_python(r.read_ac(signal_name, filename)); },
          py::arg("signal_name"), py::arg("filename") = "ac.ac")
      .def(
          "read_tran",
          [](const cvn::SimulationResult& r, const std::string& signal_name,
             const std::string& filename) {
            return to_python(r.read_tran(signal_name, filename));
          },
          py::arg("signal_name"), py::arg("filename") = "tran.tran");

  // The py::arg names attach by position and must follow the constructor's parameter order.
  // Several neighbours share a type, so swapping two of them, such as timeout_seconds and
  // restart_attempts, would still compile and send values to the wrong option. The text defaults
  // pass through the parsers like any caller's text, so each has to stay a spelling they accept.
  py::class_<PySimulation>(m, "Simulation")
      .def(py::init<const std::string&, const std::string&, std::int32_t, const std::string&,
                    const std::string&, std::int32_t, std::int32_t, const std::string&,
                    const std::string&>(),
           py::arg("netlist_path"), py::arg("simulator") = "spectre", py::arg("workers") = 1,
           py::arg("work_dir_base") = "local/runtime/simulations",
           py::arg("workspace_namespace") = "", py::arg("timeout_seconds") = 60,
           py::arg("restart_attempts") = 1, py::arg("result_format") = "unknown",
           py::arg("ngspice_task") = "rc_ac")
      .def("add_parameter", &PySimulation::add_parameter, py::arg("name"),
           py::arg("default_value") = py::none())
      .def("run", &PySimulation::run, py::arg("cases"))
      .def("cleanup", &PySimulation::cleanup)
      .def_property_readonly("workspace_root", &PySimulation::workspace_root)
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](PySimulation& self, const py::object&, const py::object&, const py::object&) {
            // Runs whether or not the block raised, since the three exception arguments are
            // ignored. Returning false tells Python not to swallow the exception, so a failure
            // inside the with block still reaches the caller.
            self.cleanup();
            return false;
          },
          py::arg("exc_type"), py::arg("exc"), py::arg("traceback"));
}

}  // namespace corvantide::python
