#pragma once

// One case inside the child process its worker forked for it (case_child.h):
// the child starts from the circuit its parent holds loaded, applies the
// case's values, runs what `ngspice -b` would run (the control sections as
// written, then the netlist's analyses when batch mode runs them), sends the
// case's RESULT (protocol.h) with its vectors in the shared region, and then
// either ends or, for a deck without control sections, stays for the next
// case of the same circuit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/case_deck.h"
#include "workers/ngspice/case_plan.h"
#include "workers/ngspice/control_script.h"
#include "workers/ngspice/protocol.h"
#include "workers/ngspice/shared_vectors.h"
#include "workers/ngspice/vector_selection.h"

namespace cvn::worker {

// A RUN frame's payload.
struct CaseRequest {
  std::uint64_t number = 0;              // the host's count, for its bookkeeping
  std::map<std::string, double> values;  // names in lower case
  std::string run_dir;                   // absolute: the case's own folder
  bool write_rawfile = false;
};
[[nodiscard]] bool decode_run_request(const std::string& payload, CaseRequest* request);

// What stays the same for every case of a worker.
struct WorkerSetup {
  const CaseDeck* deck = nullptr;
  const VectorSelection* selection = nullptr;
  worker_protocol::SharedVectors* shared = nullptr;
  bool reload_every_case = false;  // CORVANTIDE_NGSPICE_RELOAD=1: no circuit is kept
  int status_fd = -1;  // a child's pipe to its parent (case_child.h); -1 in the parent
};

// The bytes a child sends its parent: one of the first two just before a
// case's RESULT, kReady when it waits for another case, kNeedsLoad or
// kCannotServe instead of a RESULT.
inline constexpr char kAnsweredOk = 'A';
inline constexpr char kAnsweredFailed = 'F';
inline constexpr char kReady = 'R';
inline constexpr char kNeedsLoad = 'L';
inline constexpr char kCannotServe = 'N';

// One case as its parent prepared it.
struct CaseStart {
  CaseRequest request;
  CaseChoices choices;
  SplitDeck deck;  // the case's circuit and control lines
  // Commands from the loaded circuit to the case's (case_plan.h); nullopt:
  // the child loads the circuit itself.
  std::optional<std::vector<std::string>> commands;
  bool circuit_loaded = false;       // the process holds a circuit (that the child removes to load)
  std::uint64_t parent_load_ns = 0;  // the parent's load for this case, 0 when none
  std::uint64_t parent_load_cpu_ns = 0;
};

// How a case left its child.
enum class CaseEnd : std::uint8_t {
  ANSWERED = 0,    // its RESULT is sent; the child may serve another case
  FINISHED = 1,    // its RESULT is sent; the child must end
  NEEDS_LOAD = 2,  // nothing sent: mc_source failed where a fresh load may not; load it instead
};

// Runs the case and sends its RESULT (except for NEEDS_LOAD). A `quit` of
// the control section ends the process from in here, once the RESULT is sent.
[[nodiscard]] CaseEnd run_case(const WorkerSetup& setup, const CaseStart& start,
                               LoadedCircuit& circuit);

// The RESULT of a case that no child answered (its load failed in the
// parent, its child died first), with the timings the parent measured.
void send_failure(worker_protocol::Outcome outcome, const std::string& message,
                  std::uint64_t load_ns = 0, std::uint64_t load_cpu_ns = 0);

// Makes the control sections' `quit` end the case's child (once it sent the
// case's RESULT) instead of the library; set once, before the first fork.
void intercept_quit();

}  // namespace cvn::worker
