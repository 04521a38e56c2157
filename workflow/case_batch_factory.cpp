/*
 * Builds a CaseBatch from settings and a netlist reading, choosing the session factory and result
 * reader by simulator name. The reading is made once and then serves the parameter list, the seed
 * places and the batch itself. make_case_batch puts two callbacks into the batch's options: one
 * that checks a case, and for ngspice one that turns a case into a text naming what must be loaded
 * for it. Bad settings throw std::invalid_argument before a batch exists.
 */
#include "workflow/case_batch_factory.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/netlist_file.h"
#include "results/psf_result_plots.h"
#include "results/result_directory.h"
#include "sessions/ngspice_worker_session.h"
#include "sessions/spectre_session.h"

namespace cvn {
namespace {

// A Spectre case's plots: every PSF file of its result folder, binary or ASCII.
Result<std::vector<Plot>> read_spectre_case(const std::string& folder) {
  // The folder search reports failure in its status, which is passed on with its message under the
  // plots' type, so a case without results becomes an error value and not an exception.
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
    // The key is the part before the first ':' or '=', so "lib=x" is tested as "lib". With neither
    // in the name, end is npos and substr gives the whole name.
    const std::size_t end = name.find_first_of(":=");
    if (is_reserved_case_key(name.substr(0, end))) {
      throw std::invalid_argument(name + ": only ngspice netlists take temp, seed and lib keys");
    }
  }
}

}  // namespace

NetlistReading read_case_batch_netlist(const CaseBatchSettings& settings) {
  return read_netlist_or_throw(settings.netlist_path, simulator_kind(settings.simulator));
}

std::vector<std::string> case_batch_seed_options(const NetlistReading& reading) {
  std::vector<std::string> places;
  // Seed options matter to ngspice alone, so any other reading gives an empty list.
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
  // The kind comes from the reading. The libraries are not used on this path, as a lib key has
  // already been refused.
  if (kind != SimulatorKind::NGSPICE) {
    refuse_reserved_keys(values);
    check_case_parameters(values, declared);
    return;
  }
  check_case(values, declared, libraries);
}

namespace {

// What a worker must have loaded to run the case without loading again:
// the library sections it chooses, and for a deck with a control section
// also its temperature (such a deck is loaded afresh for another one; any
// other deck takes a temperature on the loaded circuit).
std::string loaded_condition(const Case& values, bool temperature_too) {
  // Cases with equal text can share a loaded circuit. A case with no library key, and no
  // temperature that counts, gives the empty text.
  std::string condition;
  for (const auto& [name, value] : values) {
    // The character after the key must be '=' or ':', so a parameter whose name only begins with
    // the same letters is not taken for a library choice. The size test comes first to keep the
    // index inside the name.
    const bool library = name.rfind(kLibraryKey, 0) == 0 && name.size() > kLibraryKey.size() &&
                         (name[kLibraryKey.size()] == '=' || name[kLibraryKey.size()] == ':');
    if (library) {
      // Only the name goes in, since it carries the choice; the value of a library key plays no
      // part in the condition.
      condition += name;
    } else if (temperature_too && name == kTemperatureKey) {
      condition += name + "=" + std::to_string(value);
    } else {
      continue;
    }
    // The line end keeps neighbouring entries apart, so two different sets of keys do not run
    // together into one text.
    condition += '\n';
  }
  return condition;
}

}  // namespace

std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSettings& settings) {
  return make_case_batch(settings, read_case_batch_netlist(settings));
}

// The reading's kind decides how cases are checked, while settings.simulator decides which
// sessions run them, so the reading must have been made for the same simulator.
std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSettings& settings, const NetlistReading& reading) {
  (void)simulator_kind(settings.simulator);
  CaseBatchOptions options;
  // The captures are values worked out once here, so the check does not read the netlist again for
  // each case and does not refer to reading after this call.
  options.check_case = [kind = reading.kind, declared = reading_parameters(reading),
                        libraries = reading_library_lines(reading)](const Case& values) {
    check_batch_case(values, kind, declared, libraries);
  };
  if (reading.kind == SimulatorKind::NGSPICE) {
    options.condition_of = [temperature_too = !control_section_places(reading).empty()](const Case& values) {
      return loaded_condition(values, temperature_too);
    };
  }
  options.netlist_path = settings.netlist_path;
  options.workers = settings.workers;
  options.work_dir = settings.work_dir;
  options.timeout_seconds = settings.timeout_seconds;
  options.restart_attempts = settings.restart_attempts;
  options.keep_files = parse_keep_files(settings.keep_files);
  if (settings.simulator == "ngspice") {
    // Checked in this branch because only the ngspice workers take the count; a Spectre batch
    // ignores it, as it does the vector names.
    if (settings.recycle_after_cases <= 0) {
      throw std::invalid_argument("recycle_after_cases must be positive");
    }
    // The worker's settings are filled before options is moved into the batch, because
    // write_rawfile depends on the parsed keep_files.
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
  // The cast gives null for any other kind of session, which then falls through to the empty text.
  // Slot 0 is asked for only after the count shows that it exists.
  if (const auto* worker = dynamic_cast<const NgspiceWorkerSession*>(&batch.session(0))) {
    return worker->simulator_version();
  }
  return {};
}

}  // namespace cvn
