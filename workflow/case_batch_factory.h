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

// Throws std::invalid_argument for an unknown simulator or keep_files text,
// bad counts, a netlist that cannot be read, or one that declares a
// parameter with a reserved name. The batch checks every case against the
// netlist's parameters and `.lib` lines (netlist/netlist_parameters.h).
[[nodiscard]] std::unique_ptr<CaseBatch> make_case_batch(const CaseBatchSettings& settings);

// What a user should know about the batch's netlist before it runs, one
// line each: an ngspice netlist's own `.option seed`, which each case's
// seed replaces.
[[nodiscard]] std::vector<std::string> case_batch_notes(const CaseBatchSettings& settings);

// The parameters the batch's netlist declares at its top level.
[[nodiscard]] std::vector<NetlistParameter> case_batch_parameters(const CaseBatchSettings& settings);

// The simulator version the first slot reports after start ("ngspice-39");
// "" when its session does not tell.
[[nodiscard]] std::string case_batch_simulator_version(const CaseBatch& batch);

}  // namespace cvn
