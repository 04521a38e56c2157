#pragma once

// A CaseBatch for a named simulator: ngspice runs the user's netlist on the
// persistent ngspice workers, Spectre on the interactive Spectre session with
// every PSF ASCII file of a case's result folder read as its plots.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/case_batch.h"
#include "netlist/netlist_parameters.h"
#include "netlist/netlist_reading.h"

namespace cvn {

struct CaseBatchSettings {
  std::string simulator;  // "ngspice" or "spectre"
  std::string netlist_path;
  std::int32_t workers = 1;
  std::string work_dir;
  std::int32_t timeout_seconds = 60;
  std::int32_t restart_attempts = 1;
  std::string keep_files = "none";  // "none", "failed", "all"
  // The ngspice worker program; empty leaves it to the session
  // (NgspiceWorkerOptions::worker_executable). The Python package passes the
  // one corvantide_batch._worker_program finds.
  std::string worker_executable;
  std::int64_t recycle_after_cases = 20000;
  // With keep_vectors, a case returns only the vectors named in vector_names,
  // each plot's scale when one of them is kept, and its one-point vectors.
  bool keep_vectors = false;
  std::vector<std::string> vector_names;
};

// The batch's netlist and the files it names, read once (netlist_reading.h)
// for the calls below. Throws std::invalid_argument for an unknown simulator,
// a netlist that cannot be read, or a named file that is no regular file or
// too large.
[[nodiscard]] NetlistReading read_case_batch_netlist(const CaseBatchSettings& settings);

// Throws std::invalid_argument for an unknown simulator or keep_files text,
// bad counts, or a netlist that cannot be read. The batch checks every case
// against the netlist's parameters and `.lib` lines
// (netlist/netlist_parameters.h) with check_batch_case.
[[nodiscard]] std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSettings& settings,
                                                         const NetlistReading& reading);
// The same, reading the netlist itself.
[[nodiscard]] std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSettings& settings);

// The check of one case: its parameters, and for ngspice its reserved keys
// and the keys of refused_case_keys (netlist_parameters.h). Throws
// std::invalid_argument with one line that names what to change.
void check_batch_case(const Case& values, SimulatorKind kind,
                      const std::vector<NetlistParameter>& declared,
                      const std::vector<LibraryLine>& libraries);

// The option statements with a `seed=` of an ngspice netlist and the files it
// includes, as "PATH line N": a batch that gives seeds replaces them, one
// that gives none keeps them.
[[nodiscard]] std::vector<std::string> case_batch_seed_options(const NetlistReading& reading);

// The parameters the batch's netlist declares at its top level.
[[nodiscard]] std::vector<NetlistParameter> case_batch_parameters(const NetlistReading& reading);

// The simulator version the first slot reports after start ("ngspice-39");
// "" when its session does not tell.
[[nodiscard]] std::string case_batch_simulator_version(const CaseBatch& batch);

}  // namespace cvn
