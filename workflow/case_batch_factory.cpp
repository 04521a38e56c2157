#include "workflow/case_batch_factory.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/netlist_file.h"
#include "results/psf_ascii_plots.h"
#include "results/result_directory.h"
#include "sessions/ngspice_worker_session.h"
#include "sessions/spectre_session.h"

namespace cvn {
namespace {

// A Spectre case's plots: every PSF ASCII file of its result folder.
Result<std::vector<Plot>> read_spectre_case(const std::string& folder) {
  const Result<ResultDirectory> directory = find_result_directory(folder);
  if (!directory.ok()) return make_error<std::vector<Plot>>(directory.status, directory.message);
  return read_psf_ascii_plots(directory.data.path);
}

std::string worker_executable_of(const CaseBatchSpec& spec) {
  if (!spec.worker_executable.empty()) return spec.worker_executable;
  const char* configured = std::getenv("CORVANTIDE_NGSPICE_WORKER");
  if (configured != nullptr && *configured != '\0') return configured;
  return spec.installed_worker_executable;
}

SimulatorKind simulator_kind(const std::string& simulator) {
  if (simulator == "ngspice") return SimulatorKind::NGSPICE;
  if (simulator == "spectre") return SimulatorKind::SPECTRE;
  throw std::invalid_argument("simulator must be \"ngspice\" or \"spectre\": " + simulator);
}

// Spectre cases have no reserved keys: the session knows nothing of them.
void refuse_reserved_keys(const Case& values) {
  for (const auto& [name, value] : values) {
    const std::size_t end = name.find_first_of(":=");
    if (is_reserved_case_key(name.substr(0, end))) {
      throw std::invalid_argument(name + ": only ngspice netlists take temp, seed and lib keys");
    }
  }
}

}  // namespace

NetlistReading read_case_batch_netlist(const CaseBatchSpec& spec) {
  return read_netlist_or_throw(spec.netlist_path, simulator_kind(spec.simulator));
}

std::vector<std::string> case_batch_seed_options(const NetlistReading& reading) {
  std::vector<std::string> places;
  if (reading.kind != SimulatorKind::NGSPICE) return places;
  for (const NetlistPlace& place : seed_option_places(reading)) {
    places.push_back(reading.files[place.file].path + " line " + std::to_string(place.line));
  }
  return places;
}

std::vector<NetlistParameter> case_batch_parameters(const NetlistReading& reading) {
  return reading_parameters(reading);
}

void check_batch_case(const Case& values, SimulatorKind kind,
                      const std::vector<NetlistParameter>& declared,
                      const std::vector<LibraryLine>& libraries) {
  if (kind != SimulatorKind::NGSPICE) {
    refuse_reserved_keys(values);
    check_case_parameters(values, declared);
    return;
  }
  check_case(values, declared, libraries);
}

std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSpec& spec) {
  return make_case_batch(spec, read_case_batch_netlist(spec));
}

std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSpec& spec, const NetlistReading& reading) {
  (void)simulator_kind(spec.simulator);
  CaseBatchOptions options;
  options.check_case = [kind = reading.kind, declared = reading_parameters(reading),
                        libraries = reading_library_lines(reading)](const Case& values) {
    check_batch_case(values, kind, declared, libraries);
  };
  options.netlist_path = spec.netlist_path;
  options.workers = spec.workers;
  options.work_dir = spec.work_dir;
  options.timeout_seconds = spec.timeout_seconds;
  options.restart_attempts = spec.restart_attempts;
  options.keep_files = parse_keep_files(spec.keep_files);
  if (spec.simulator == "ngspice") {
    if (spec.recycle_after_cases <= 0) {
      throw std::invalid_argument("recycle_after_cases must be positive");
    }
    options.simulator = SimulatorKind::NGSPICE;
    NgspiceWorkerOptions worker;
    worker.netlist_path = spec.netlist_path;
    worker.worker_executable = worker_executable_of(spec);
    // A case folder (with its rawfile) is only worth writing when it may be kept.
    worker.write_rawfile = options.keep_files != KeepFiles::NONE;
    worker.restart_attempts = spec.restart_attempts;
    worker.recycle_after_cases = spec.recycle_after_cases;
    worker.keep_vectors = spec.keep_vectors;
    worker.vector_names = spec.vector_names;
    return std::make_unique<CaseBatch>(std::move(options),
                                       make_ngspice_worker_session_factory(std::move(worker)),
                                       CaseFolderReader{});
  }
  if (spec.simulator == "spectre") {
    options.simulator = SimulatorKind::SPECTRE;
    return std::make_unique<CaseBatch>(std::move(options), make_spectre_session_factory(),
                                       read_spectre_case);
  }
  throw std::invalid_argument("simulator must be \"ngspice\" or \"spectre\": " + spec.simulator);
}

std::string case_batch_simulator_version(const CaseBatch& batch) {
  if (batch.slot_count() == 0) return {};
  if (const auto* worker = dynamic_cast<const NgspiceWorkerSession*>(&batch.session(0))) {
    return worker->simulator_version();
  }
  return {};
}

}  // namespace cvn
