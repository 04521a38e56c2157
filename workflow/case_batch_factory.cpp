#include "workflow/case_batch_factory.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/case_deck.h"
#include "netlist/netlist_file.h"
#include "results/psf_result_plots.h"
#include "results/result_directory.h"
#include "sessions/ngspice_worker_session.h"
#include "sessions/spectre_session.h"

namespace cvn {
namespace {

// A Spectre case's plots: every PSF file of its result folder, binary or ASCII.
Result<std::vector<Plot>> read_spectre_case(const std::string& folder) {
  const Result<ResultDirectory> directory = find_result_directory(folder);
  if (!directory.ok()) return make_error<std::vector<Plot>>(directory.status, directory.message);
  return read_psf_result_plots(directory.data.path);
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

std::vector<std::string> case_batch_notes(const CaseBatchSettings& settings) {
  std::vector<std::string> notes;
  if (simulator_kind(settings.simulator) != SimulatorKind::NGSPICE) return notes;
  const CaseDeck deck(read_netlist_text(settings.netlist_path), settings.netlist_path);
  for (std::size_t line : deck.seed_option_lines()) {
    notes.push_back(settings.netlist_path + " line " + std::to_string(line) +
                    " sets '.option seed', which would give every case the same draw; each "
                    "case's own seed (the seed key, or one made from the batch's seed) replaces it");
  }
  return notes;
}

std::vector<NetlistParameter> case_batch_parameters(const CaseBatchSettings& settings) {
  return read_netlist_file_parameters(settings.netlist_path, simulator_kind(settings.simulator));
}

std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSettings& settings) {
  const SimulatorKind kind = simulator_kind(settings.simulator);
  const std::string text = read_netlist_text(settings.netlist_path);
  std::vector<NetlistParameter> declared = read_netlist_file_parameters(settings.netlist_path, kind);
  CaseBatchOptions options;
  if (kind == SimulatorKind::NGSPICE) {
    check_declared_parameters(declared);
    options.check_case = [declared, libraries = read_library_lines(text)](const Case& values) {
      check_case(values, declared, libraries);
    };
  } else {
    options.check_case = [declared](const Case& values) {
      refuse_reserved_keys(values);
      check_case_parameters(values, declared);
    };
  }
  options.netlist_path = settings.netlist_path;
  options.workers = settings.workers;
  options.work_dir = settings.work_dir;
  options.timeout_seconds = settings.timeout_seconds;
  options.restart_attempts = settings.restart_attempts;
  options.keep_files = parse_keep_files(settings.keep_files);
  if (settings.simulator == "ngspice") {
    if (settings.recycle_after_cases <= 0) {
      throw std::invalid_argument("recycle_after_cases must be positive");
    }
    NgspiceWorkerOptions worker;
    worker.netlist_path = settings.netlist_path;
    worker.worker_executable = settings.worker_executable;
    // A case folder (with its rawfile) is only worth writing when it may be kept.
    worker.write_rawfile = options.keep_files != KeepFiles::NONE;
    worker.restart_attempts = settings.restart_attempts;
    worker.recycle_after_cases = settings.recycle_after_cases;
    worker.keep_vectors = settings.keep_vectors;
    worker.vector_names = settings.vector_names;
    return std::make_unique<CaseBatch>(std::move(options),
                                       make_ngspice_worker_session_factory(std::move(worker)),
                                       CaseFolderReader{});
  }
  if (settings.simulator == "spectre") {
    return std::make_unique<CaseBatch>(std::move(options), make_spectre_session_factory(),
                                       read_spectre_case);
  }
  throw std::invalid_argument("simulator must be \"ngspice\" or \"spectre\": " + settings.simulator);
}

std::string case_batch_simulator_version(const CaseBatch& batch) {
  if (batch.slot_count() == 0) return {};
  if (const auto* worker = dynamic_cast<const NgspiceWorkerSession*>(&batch.session(0))) {
    return worker->simulator_version();
  }
  return {};
}

}  // namespace cvn
