/*
 * Converts between core results and the flat record classes that Python sees, and registers those
 * classes. The to_python overloads consume a core result: status and message are carried over in
 * every case, the payload only on success. The to_core overloads copy a record's payload back for
 * an analysis, leaving the Python object usable. Records are plain, writable data, so nothing here
 * checks that their series agree in length; scripts can ask shape_consistent().
 */
#include "python/records.h"

#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/utf8_text.h"

namespace py = pybind11;

namespace corvantide::python {

PyScalarResult to_python(cvn::Result<cvn::ScalarValue>&& result) {
  // Braces fill the fields in declaration order: status, message, signal, value. Text goes through
  // valid_utf8 because pybind11 decodes std::string as UTF-8 and raises on bytes that do not
  // decode.
  PyScalarResult record{result.status, valid_utf8(std::move(result.message)), {}, 0.0};
  if (result.ok()) {
    record.signal = valid_utf8(std::move(result.data.signal));
    record.value = result.data.value;
  }
  return record;
}

PyDcSweep to_python(cvn::Result<cvn::DcSweep>&& result) {
  PyDcSweep record;
  // Replaces the INVALID_INPUT a new record starts with, so a successful read does not look
  // failed.
  record.status = result.status;
  record.message = valid_utf8(std::move(result.message));
  if (result.ok()) {
    record.sweep_name = valid_utf8(std::move(result.data.sweep_name));
    record.signal = valid_utf8(std::move(result.data.signal));
    // Vectors are moved, so a long sweep is not copied at this step.
    record.sweep_values = std::move(result.data.sweep_values);
    record.values = std::move(result.data.values);
  }
  return record;
}

PyAcResponse to_python(cvn::Result<cvn::AcResponse>&& result) {
  PyAcResponse record;
  record.status = result.status;
  record.message = valid_utf8(std::move(result.message));
  if (result.ok()) {
    record.signal = valid_utf8(std::move(result.data.signal));
    record.frequency_hz = std::move(result.data.frequency_hz);
    record.real = std::move(result.data.real);
    record.imag = std::move(result.data.imag);
  }
  return record;
}

PyAcDerivedView to_python(cvn::Result<cvn::AcDerivedView>&& result) {
  PyAcDerivedView record;
  record.status = result.status;
  record.message = valid_utf8(std::move(result.message));
  if (result.ok()) {
    // The derived view has no signal field, so the signal name does not carry over from the
    // response.
    record.frequency_hz = std::move(result.data.frequency_hz);
    record.magnitude_db = std::move(result.data.magnitude_db);
    record.phase_deg = std::move(result.data.phase_deg);
  }
  return record;
}

PyTranWaveform to_python(cvn::Result<cvn::TranWaveform>&& result) {
  PyTranWaveform record;
  record.status = result.status;
  record.message = valid_utf8(std::move(result.message));
  if (result.ok()) {
    record.signal = valid_utf8(std::move(result.data.signal));
    record.time_s = std::move(result.data.time_s);
    record.value = std::move(result.data.value);
  }
  return record;
}

PyUgbwPhaseMarginResult to_python(cvn::Result<cvn::UgbwPhaseMargin>&& result) {
  // Both figures stay 0.0 on failure, so a caller must look at status to tell that from a computed
  // zero.
  PyUgbwPhaseMarginResult record{result.status, valid_utf8(std::move(result.message)), 0.0, 0.0};
  if (result.ok()) {
    record.unity_gain_bandwidth_hz = result.data.unity_gain_bandwidth_hz;
    record.phase_margin_deg = result.data.phase_margin_deg;
  }
  return record;
}

PySettlingTimeResult to_python(cvn::Result<double>&& result) {
  PySettlingTimeResult record{result.status, valid_utf8(std::move(result.message)), 0.0};
  // The payload is the bare double, so data itself is the settling time.
  if (result.ok()) record.settling_time_s = result.data;
  return record;
}

cvn::AcResponse to_core(const PyAcResponse& record) {
  // Copies the series, because the record still belongs to Python. The fields are matched by
  // position: frequency_hz, real and imag share one type, so a changed order in either struct
  // would compile and mix up the data.
  return cvn::AcResponse{record.signal, record.frequency_hz, record.real, record.imag};
}

cvn::AcDerivedView to_core(const PyAcDerivedView& record) {
  // Also matched by position, with three vectors of the same type: frequency, magnitude, phase.
  return cvn::AcDerivedView{record.frequency_hz, record.magnitude_db, record.phase_deg};
}

cvn::TranWaveform to_core(const PyTranWaveform& record) {
  // By position again: the signal, then times, then values.
  return cvn::TranWaveform{record.signal, record.time_s, record.value};
}

namespace {

// ok() and status_text() for every record class.
template <typename Record, typename... Options>
py::class_<Record, Options...>& add_status_methods(py::class_<Record, Options...>& cls) {
  // Computed from status at each call. Since status is writable, assigning it from Python changes
  // the answer of ok() and status_text().
  cls.def("ok", [](const Record& r) { return r.status == cvn::ResultStatus::OK; });
  cls.def("status_text", [](const Record& r) { return std::string(cvn::to_string(r.status)); });
  return cls;
}

}  // namespace

// Each class gets a default constructor and writable fields, so a script can build a record by
// hand and pass it to an analysis.
void register_records(py::module_& m) {
  py::class_<PyScalarResult> scalar(m, "ScalarResult");
  scalar.def(py::init<>())
      .def_readwrite("status", &PyScalarResult::status)
      .def_readwrite("message", &PyScalarResult::message)
      .def_readwrite("signal", &PyScalarResult::signal)
      .def_readwrite("value", &PyScalarResult::value);
  // Takes the class by non-const reference, which is why each class is held in a named variable
  // rather than a temporary.
  add_status_methods(scalar);

  py::class_<PyDcSweep> dc(m, "DcSweep");
  // Reading a vector field gives Python a fresh list, so r.values.append(1.0) leaves the record
  // unchanged; assign a whole list instead. __len__ counts the sweep points, and through it a
  // record without points is false in an if statement.
  dc.def(py::init<>())
      .def_readwrite("status", &PyDcSweep::status)
      .def_readwrite("message", &PyDcSweep::message)
      .def_readwrite("sweep_name", &PyDcSweep::sweep_name)
      .def_readwrite("signal", &PyDcSweep::signal)
      .def_readwrite("sweep_values", &PyDcSweep::sweep_values)
      .def_readwrite("values", &PyDcSweep::values)
      .def("shape_consistent",
           [](const PyDcSweep& r) { return r.sweep_values.size() == r.values.size(); })
      .def("__len__", [](const PyDcSweep& r) { return r.sweep_values.size(); });
  add_status_methods(dc);

  py::class_<PyAcResponse> ac(m, "AcResponse");
  ac.def(py::init<>())
      .def_readwrite("status", &PyAcResponse::status)
      .def_readwrite("message", &PyAcResponse::message)
      .def_readwrite("signal", &PyAcResponse::signal)
      .def_readwrite("frequency_hz", &PyAcResponse::frequency_hz)
      .def_readwrite("real", &PyAcResponse::real)
      .def_readwrite("imag", &PyAcResponse::imag)
      .def("shape_consistent",
           [](const PyAcResponse& r) {
             // Comparing both other series with real covers all three: lengths 3, 3, 3 pass, while
             // 3, 3, 2 fail. Three empty series count as consistent, so this does not show that a
             // read succeeded.
             return r.frequency_hz.size() == r.real.size() && r.imag.size() == r.real.size();
           })
      .def("__len__", [](const PyAcResponse& r) { return r.frequency_hz.size(); });
  add_status_methods(ac);

  py::class_<PyAcDerivedView> view(m, "AcDerivedView");
  view.def(py::init<>())
      .def_readwrite("status", &PyAcDerivedView::status)
      .def_readwrite("message", &PyAcDerivedView::message)
      .def_readwrite("frequency_hz", &PyAcDerivedView::frequency_hz)
      .def_readwrite("magnitude_db", &PyAcDerivedView::magnitude_db)
      .def_readwrite("phase_deg", &PyAcDerivedView::phase_deg)
      .def("shape_consistent",
           [](const PyAcDerivedView& r) {
             // The same test with magnitude_db as the common length.
             return r.frequency_hz.size() == r.magnitude_db.size() &&
                    r.phase_deg.size() == r.magnitude_db.size();
           })
      .def("__len__", [](const PyAcDerivedView& r) { return r.frequency_hz.size(); });
  add_status_methods(view);

  py::class_<PyTranWaveform> tran(m, "TranWaveform");
  // Here __len__ counts time_s, so it says nothing about value unless shape_consistent() holds.
  tran.def(py::init<>())
      .def_readwrite("status", &PyTranWaveform::status)
      .def_readwrite("message", &PyTranWaveform::message)
      .def_readwrite("signal", &PyTranWaveform::signal)
      .def_readwrite("time_s", &PyTranWaveform::time_s)
      .def_readwrite("value", &PyTranWaveform::value)
      .def("shape_consistent",
           [](const PyTranWaveform& r) { return r.time_s.size() == r.value.size(); })
      .def("__len__", [](const PyTranWaveform& r) { return r.time_s.size(); });
  add_status_methods(tran);

  py::class_<PyUgbwPhaseMarginResult> ugbw(m, "UgbwPhaseMarginResult");
  // Scalar results have no __len__, so such a record is true in an if statement even after a
  // failure; test ok() instead.
  ugbw.def(py::init<>())
      .def_readwrite("status", &PyUgbwPhaseMarginResult::status)
      .def_readwrite("message", &PyUgbwPhaseMarginResult::message)
      .def_readwrite("unity_gain_bandwidth_hz", &PyUgbwPhaseMarginResult::unity_gain_bandwidth_hz)
      .def_readwrite("phase_margin_deg", &PyUgbwPhaseMarginResult::phase_margin_deg);
  add_status_methods(ugbw);

  py::class_<PySettlingTimeResult> settling(m, "SettlingTimeResult");
  settling.def(py::init<>())
      .def_readwrite("status", &PySettlingTimeResult::status)
      .def_readwrite("message", &PySettlingTimeResult::message)
      .def_readwrite("settling_time_s", &PySettlingTimeResult::settling_time_s);
  add_status_methods(settling);
}

}  // namespace corvantide::python
