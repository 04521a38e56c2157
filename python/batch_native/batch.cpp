// NativeBatch and NativeCaseResult: the core's CaseBatch as Python sees it. Every
// blocking call releases the GIL; finished cases become NativeCaseResult objects
// whose vectors are numpy arrays over the core's buffers.
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/batch_native/bindings.h"
#include "python/batch_native/plots.h"
#include "python/interruptible_wait.h"
#include "python/utf8_text.h"
#include "workflow/case_batch_factory.h"

namespace py = pybind11;

namespace corvantide::batch_native {
namespace {

// Cases converted and checked by one batch ahead of their submit.
struct PyPreparedCases {
  // Compared by address only and never dereferenced, so submit_prepared can turn away cases that
  // another batch prepared.
  const void* owner = nullptr;
  // Moved out by submit_prepared, so len() of a submitted NativeCases is 0.
  std::vector<cvn::Case> cases;
  bool submitted = false;
};

// What Python gets for one finished case. It owns all its data, so it stays readable after the
// batch is closed.
struct PyCaseResult {
  std::size_t index = 0;
  int status = 0;
  std::string status_text;
  std::string message;
  double elapsed_seconds = 0.0;
  std::string log;
  std::string work_dir;
  py::list plots;
  std::map<std::string, std::string> missing_measures;  // name -> the simulator's reason
};

// Consumes the output: texts and plots are moved, not copied. It builds Python objects, so the
// caller must hold the GIL.
PyCaseResult to_case_result(cvn::IndexedOutput&& finished) {
  cvn::CaseOutput& output = finished.output;
  PyCaseResult result;
  result.index = finished.index;
  result.status = static_cast<int>(output.result.status);
  result.status_text = cvn::to_string(output.result.status);
  // The log keeps its bytes in the case's log file; as a str it must decode.
  result.message = corvantide::python::valid_utf8(std::move(output.result.message));
  result.elapsed_seconds = output.elapsed_seconds;
  result.log = corvantide::python::valid_utf8(std::move(output.data.log));
  result.work_dir = std::move(output.result.work_dir);
  result.plots = to_python(std::move(output.data.plots));
  // A name that occurs twice keeps the later reason, since each assignment overwrites the entry.
  for (cvn::MissingMeasure& measure : output.data.missing_measures) {
    result.missing_measures[std::move(measure.name)] = std::move(measure.reason);
  }
  return result;
}

// The ngspice worker program when the caller names none: the package decides
// where it is in one place, corvantide_batch._worker_program.
std::string default_worker_executable() {
  // Runs Python code, so the GIL must be held; a failing import or call reaches the Python caller
  // as its own exception.
  return py::module_::import("corvantide_batch._worker_program")
      .attr("worker_executable")()
      .cast<std::string>();
}

// Owns one core batch from construction to close(). Either submit, or prepare followed by
// submit_prepared, hands cases over, and wait collects what has finished. A null batch_ marks the
// closed state: calls that need the core then throw through open_batch, while cancel, close and
// the read-only properties still work.
class PyNativeBatch {
 public:
  PyNativeBatch(const std::string& simulator, const std::string& netlist_path,
                std::int32_t workers, const std::string& work_dir, std::int32_t timeout_seconds,
                std::int32_t restart_attempts, const std::string& keep_files,
                const std::string& worker_executable, std::int64_t recycle_after_cases,
                const std::optional<std::vector<std::string>>& vectors,
                const std::optional<PyNetlistFiles>& netlist_files) {
    cvn::CaseBatchSettings settings;
    settings.simulator = simulator;
    settings.netlist_path = netlist_path;
    settings.workers = workers;
    settings.work_dir = work_dir;
    settings.timeout_seconds = timeout_seconds;
    settings.restart_attempts = restart_attempts;
    settings.keep_files = keep_files;
    // The Python lookup runs only for ngspice without a named worker; any other simulator gets the
    // caller's text unchanged, even when it is empty.
    settings.worker_executable = worker_executable.empty() && simulator == "ngspice"
                                     ? default_worker_executable()
                                     : worker_executable;
    settings.recycle_after_cases = recycle_after_cases;
    // None and an empty list differ: None leaves keep_vectors false, while [] sets it with no
    // names.
    settings.keep_vectors = vectors.has_value();
    if (vectors) settings.vector_names = *vectors;
    // The caller's reading of this netlist when it has one (read_netlist_files), so that the
    // files are read once; a netlist that could not be read is read again for its message.
    std::shared_ptr<const cvn::NetlistReading> given =
        netlist_files ? netlist_files->reading : std::shared_ptr<const cvn::NetlistReading>();
    // The given reading is used only if the netlist was read without error, its path is the same
    // text as netlist_path and its kind matches the simulator. A different spelling of the same
    // path therefore leads to a second reading.
    if (given && (given->netlist().read_errno != 0 || given->netlist().path != netlist_path ||
                  cvn::to_string(given->kind) != simulator)) {
      given.reset();
    }
    // Without a usable given reading, the netlist is read here and stored in given, which keeps
    // the object behind this reference alive to the end of the constructor.
    const cvn::NetlistReading& reading =
        given ? *given : *(given = std::make_shared<const cvn::NetlistReading>(cvn::read_case_batch_netlist(settings)));
    batch_ = cvn::make_case_batch(settings, reading);
    for (const std::string& place : cvn::case_batch_seed_options(reading)) {
      seed_options_.append(corvantide::python::utf8_str(place));
    }
    const std::vector<cvn::NetlistParameter> declared = cvn::case_batch_parameters(reading);
    // Name and default text, both as Python strs; for a name declared twice the later default
    // replaces the earlier one.
    for (const cvn::NetlistParameter& parameter : declared) {
      parameters_[corvantide::python::utf8_str(parameter.name)] =
          corvantide::python::utf8_str(parameter.default_text);
    }
    // For another simulator the dict stays empty.
    if (reading.kind == cvn::SimulatorKind::NGSPICE) {
      for (const auto& [key, message] : cvn::refused_case_keys(declared)) {
        refused_keys_[corvantide::python::utf8_str(key)] = corvantide::python::utf8_str(message);
      }
    }
  }
  // A copy could not share the single owned batch, and prepared cases identify their batch by this
  // object's address.
  PyNativeBatch(const PyNativeBatch&) = delete;
  PyNativeBatch& operator=(const PyNativeBatch&) = delete;

  // Destroying a batch can block while its slots stop, so other Python threads may run meanwhile.
  // The GIL is taken again at the end of the body, before the dict and list members drop their
  // references.
  ~PyNativeBatch() {
    py::gil_scoped_release release;
    batch_.reset();
  }

  // These three getters return the stored object itself, not a copy, so a change made from Python
  // shows up in later reads.
  [[nodiscard]] py::dict parameters() const { return parameters_; }
  [[nodiscard]] py::list seed_options() const { return seed_options_; }
  [[nodiscard]] py::dict refused_keys() const { return refused_keys_; }

  // Empty once the batch is closed.
  [[nodiscard]] std::string simulator_version() const {
    return batch_ ? corvantide::python::valid_utf8(cvn::case_batch_simulator_version(*batch_)) : std::string();
  }

  // Ctrl-C while the slots start (a simulator that hangs at start-up, a
  // slow licence check) ends the start-up and raises KeyboardInterrupt.
  void start() {
    cvn::CaseBatch& batch = open_batch();
    corvantide::python::run_interruptibly([&batch](std::stop_token stop) {
      batch.start(std::move(stop));
      return true;
    });
  }

  void check(const std::vector<cvn::Case>& cases) { open_batch().check(cases); }

  // The cases are already C++ values when this is entered, so nothing touches a Python object
  // while the GIL is released.
  void submit(std::vector<cvn::Case> cases) {
    cvn::CaseBatch& batch = open_batch();
    py::gil_scoped_release release;
    batch.submit(std::move(cases));
  }

  [[nodiscard]] PyPreparedCases prepare(std::vector<cvn::Case> cases) {
    cvn::CaseBatch& batch = open_batch();
    {
      py::gil_scoped_release release;
      batch.check(cases);
    }
    PyPreparedCases prepared;
    prepared.owner = this;
    prepared.cases = std::move(cases);
    return prepared;
  }

  // Takes cases that prepare has already checked, so they go to submit_checked without a second
  // check. Each NativeCases works once, and only with the batch that made it.
  void submit_prepared(PyPreparedCases& prepared) {
    cvn::CaseBatch& batch = open_batch();
    if (prepared.owner != this) throw std::invalid_argument("these cases were prepared by another batch");
    if (prepared.submitted) throw std::invalid_argument("these cases were submitted already");
    std::vector<cvn::Case> cases = std::move(prepared.cases);
    // Set while the GIL is still held, so a second thread with the same object gets the error
    // instead of an emptied list. If submit_checked throws, the object stays used up.
    prepared.submitted = true;
    py::gil_scoped_release release;
    batch.submit_checked(std::move(cases));
  }

  [[nodiscard]] py::list wait(double timeout_seconds, std::size_t at_least) {
    cvn::CaseBatch& batch = open_batch();
    // The finite test is needed for NaN, which would pass the comparison with 0.
    if (!std::isfinite(timeout_seconds) || timeout_seconds < 0.0) {
      throw std::invalid_argument("timeout_seconds must be a finite number >= 0");
    }
    // Fractions of a millisecond are cut off: 1.5 becomes 1500 ms, 0.0004 becomes 0 ms.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(timeout_seconds));
    std::vector<cvn::IndexedOutput> finished;
    {
      // The inner block ends the release before the results are built, because to_case_result and
      // the list need the GIL.
      py::gil_scoped_release release;
      finished = batch.wait_for(timeout, at_least);
    }
    py::list results;
    for (cvn::IndexedOutput& one : finished) results.append(py::cast(to_case_result(std::move(one))));
    return results;
  }

  // After close() this still answers, with the count saved there.
  [[nodiscard]] std::size_t finished_count() const {
    return batch_ ? batch_->finished_count() : finished_at_close_;
  }
  [[nodiscard]] bool running() const { return batch_ && batch_->running(); }

  // Does nothing on a closed batch; otherwise the batch stays open, so finished cases can still be
  // collected with wait.
  void cancel() {
    if (!batch_) return;
    py::gil_scoped_release release;
    batch_->cancel();
  }

  void close() {
    if (!batch_) return;
    // Must come before the reset, which destroys the counter's owner. A second close() returns
    // earlier and so keeps this number.
    finished_at_close_ = batch_->finished_count();
    py::gil_scoped_release release;
    batch_.reset();  // cancels a running batch and stops every slot
  }

 private:
  // The guard for calls that need a live batch; Python sees a RuntimeError after close().
  [[nodiscard]] cvn::CaseBatch& open_batch() const {
    if (!batch_) throw std::runtime_error("the batch is closed");
    return *batch_;
  }

  std::unique_ptr<cvn::CaseBatch> batch_;
  // These three are filled once in the constructor and do not depend on batch_, so they remain
  // readable after close().
  py::dict parameters_;
  py::list seed_options_;
  py::dict refused_keys_;
  std::size_t finished_at_close_ = 0;
};

}  // namespace

// The two submit overloads are told apart by their argument: a NativeCases object goes to
// submit_prepared, a list of cases to submit.
void register_batch(py::module_& m) {
  py::class_<PyCaseResult>(m, "NativeCaseResult")
      .def_readonly("index", &PyCaseResult::index)
      .def_readonly("status", &PyCaseResult::status)
      .def_readonly("status_text", &PyCaseResult::status_text)
      .def_readonly("message", &PyCaseResult::message)
      .def_readonly("elapsed_seconds", &PyCaseResult::elapsed_seconds)
      .def_readonly("log", &PyCaseResult::log)
      .def_readonly("work_dir", &PyCaseResult::work_dir)
      .def_readonly("plots", &PyCaseResult::plots)
      .def_readonly("missing_measures", &PyCaseResult::missing_measures)
      .def("__repr__", [](const PyCaseResult& result) {
        return "<NativeCaseResult " + std::to_string(result.index) + ": " + result.status_text + ">";
      });

  py::class_<PyPreparedCases>(m, "NativeCases")
      .def("__len__", [](const PyPreparedCases& prepared) { return prepared.cases.size(); })
      .def_readonly("submitted", &PyPreparedCases::submitted);

  // Everything after netlist_path is keyword-only, which lets work_dir be required although
  // workers before it has a default. __exit__ closes the batch and returns None, so an exception
  // raised in the with block still propagates.
  py::class_<PyNativeBatch>(m, "NativeBatch")
      .def(py::init<const std::string&, const std::string&, std::int32_t, const std::string&,
                    std::int32_t, std::int32_t, const std::string&, const std::string&,
                    std::int64_t, const std::optional<std::vector<std::string>>&,
                    const std::optional<PyNetlistFiles>&>(),
           py::arg("simulator"), py::arg("netlist_path"), py::kw_only(), py::arg("workers") = 1,
           py::arg("work_dir"), py::arg("timeout_seconds") = 60, py::arg("restart_attempts") = 1,
           py::arg("keep_files") = "none", py::arg("worker_executable") = "",
           py::arg("recycle_after_cases") = 20000, py::arg("vectors") = py::none(),
           py::arg("netlist_files") = py::none())
      .def_property_readonly("parameters", &PyNativeBatch::parameters)
      .def_property_readonly("seed_options", &PyNativeBatch::seed_options)
      .def_property_readonly("refused_keys", &PyNativeBatch::refused_keys)
      .def_property_readonly("simulator_version", &PyNativeBatch::simulator_version)
      .def("start", &PyNativeBatch::start)
      .def("check", &PyNativeBatch::check, py::arg("cases"))
      .def("prepare", &PyNativeBatch::prepare, py::arg("cases"))
      .def("submit", &PyNativeBatch::submit_prepared, py::arg("cases"))
      .def("submit", &PyNativeBatch::submit, py::arg("cases"))
      .def("wait", &PyNativeBatch::wait, py::arg("timeout_seconds"), py::arg("at_least") = 1)
      .def_property_readonly("finished_count", &PyNativeBatch::finished_count)
      .def_property_readonly("running", &PyNativeBatch::running)
      .def("cancel", &PyNativeBatch::cancel)
      .def("close", &PyNativeBatch::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyNativeBatch& self, const py::args&) { self.close(); });
}

}  // namespace corvantide::batch_native
