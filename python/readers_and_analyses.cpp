/*
 * Binds the result readers and the analyses that work on their records. A reader passes its
 * arguments to the core and flattens the result into a record; an analysis turns a record back
 * into a core payload, runs, and flattens its own result. Failures come back in the record's
 * status, except that None in place of a record raises. The usual chain is read_ac_response,
 * derive_ac_view, then calculate_ugbw_and_phase_margin.
 */
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "analysis/ac_analysis.h"
#include "analysis/settling_time.h"
#include "python/bindings.h"
#include "python/records.h"
#include "results/result_readers.h"

namespace py = pybind11;

namespace corvantide::python {

namespace {

// The analyses take their record by reference, and pybind11 reports a None
// there as a signature mismatch (TypeError). A second overload for None
// refuses it with a RuntimeError that names the record it needed.
template <typename Record>
[[noreturn]] const Record& record_from_none(const char* parameter, const char* record_class) {
  // For "response" and "AcResponse" the text is "response must be a corvantide.AcResponse, not
  // None". The function never returns; its reference type only lets the call stand where a record
  // is expected.
  throw std::runtime_error(std::string(parameter) + " must be a corvantide." + record_class +
                           ", not None");
}

}  // namespace

void register_readers_and_analyses(py::module_& m) {
  // The module's readers always detect the format from the files.
  constexpr cvn::ResultFormat detect = cvn::ResultFormat::UNKNOWN;
  m.def(
      "read_dc_value",
      [](const std::string& result_dir, const std::string& signal_name) {
        // detect is a constexpr local, so the lambdas can use its value without capturing it.
        return to_python(cvn::read_dc_value(result_dir, signal_name, detect));
      },
      py::arg("result_dir"), py::arg("signal_name"));
  m.def(
      "read_dc_sweep",
      [](const std::string& result_dir, const std::string& sweep_name,
         const std::string& signal_name, const std::string& filename) {
        // The core takes the sweep name before the signal name. Both are strings, so swapping them
        // would still compile.
        return to_python(cvn::read_dc_sweep(result_dir, sweep_name, signal_name, filename, detect));
      },
      py::arg("result_dir"), py::arg("sweep_name"), py::arg("signal_name"),
      py::arg("filename") = "dc.dc");
  m.def(
      "read_ac_response",
      [](const std::string& result_dir, const std::string& signal_name,
         const std::string& filename) {
        return to_python(cvn::read_ac_response(result_dir, signal_name, filename, detect));
      },
      py::arg("result_dir"), py::arg("signal_name"), py::arg("filename") = "ac.ac");
  m.def(
      "read_tran_waveform",
      [](const std::string& result_dir, const std::string& signal_name,
         const std::string& filename) {
        return to_python(cvn::read_tran_waveform(result_dir, signal_name, filename, detect));
      },
      py::arg("result_dir"), py::arg("signal_name"), py::arg("filename") = "tran.tran");
  // to_core drops the record's status, so a failed response is passed on with its empty payload,
  // and the new record carries the status of this analysis alone.
  m.def(
      "derive_ac_view",
      [](const PyAcResponse& response) { return to_python(cvn::derive_ac_view(to_core(response))); },
      py::arg("response"));
  // Takes the derived view, not the raw response, so derive_ac_view has to run first.
  m.def(
      "calculate_ugbw_and_phase_margin",
      [](const PyAcDerivedView& response) {
        return to_python(cvn::calculate_ugbw_and_phase_margin(to_core(response)));
      },
      py::arg("response"));
  m.def(
      "calculate_settling_time",
      [](const PyTranWaveform& waveform, double target_value, double error_band) {
        return to_python(cvn::calculate_settling_time(to_core(waveform), target_value, error_band));
      },
      py::arg("waveform"), py::arg("target_value"), py::arg("error_band") = 0.01);
  // None cannot bind to the record reference of the first overload, so pybind11 settles on this
  // one.
  m.def(
      "derive_ac_view",
      [](const py::none&) {
        // The throw happens while the innermost argument is evaluated, so neither to_core nor the
        // analysis runs. The full expression gives the lambda the same return type as the record
        // overload.
        return to_python(cvn::derive_ac_view(to_core(record_from_none<PyAcResponse>("response", "AcResponse"))));
      },
      py::arg("response"));
  m.def(
      "calculate_ugbw_and_phase_margin",
      [](const py::none&) {
        return to_python(cvn::calculate_ugbw_and_phase_margin(
            to_core(record_from_none<PyAcDerivedView>("response", "AcDerivedView"))));
      },
      py::arg("response"));
  // The trailing parameters and the default of error_band match the record overload. Without the
  // default here, a call with None and no error_band would fit neither overload and end in a
  // TypeError.
  m.def(
      "calculate_settling_time",
      [](const py::none&, double target_value, double error_band) {
        return to_python(cvn::calculate_settling_time(
            to_core(record_from_none<PyTranWaveform>("waveform", "TranWaveform")), target_value, error_band));
      },
      py::arg("waveform"), py::arg("target_value"), py::arg("error_band") = 0.01);
}

}  // namespace corvantide::python
