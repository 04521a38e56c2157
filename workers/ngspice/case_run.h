#pragma once

// One case inside the child process its worker forked for it (case_child.h):
// the child starts from the circuit its parent holds loaded, applies the
// case's values, runs what `ngspice -b` would run (the control sections as
// written, then the netlist's analyses when batch mode runs them), sends the
// case's RESULT (protocol.h) with its vectors in the shared region, and then
// either ends or, for a deck without control sections, stays for the next
// case of the same circuit.

#include <atomic>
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

// What a case's child tells its parent without a message: in memory both
// map (MAP_SHARED), written by the child, read by the parent once the child
// has ended.
struct ChildReport {
  std::atomic<int> in_flight{0};       // 1 from reading a RUN until just before its RESULT
  std::atomic<int> last_ok{0};         // the last RESULT sent was a success
  std::atomic<int> rebuild_proven{0};  // as WorkerSetup::rebuild_proven
  // 1 while a trial rebuilds the circuit the parent loaded: a child that
  // dies then died of the rebuild, not of its case.
  std::atomic<int> rebuilding_parent_circuit{0};
};

// What a child hands back to its parent over its pipe instead of a RESULT:
// kHandBack, the reason, then the RUN payload (u32 length + bytes).
inline constexpr char kHandBack = 'H';
inline constexpr char kCannotServe = 'N';  // its circuit cannot serve the case
inline constexpr char kNeedsLoad = 'L';    // a rebuild failed the case: run it on a fresh load
inline constexpr char kQuitWorker = 'Q';   // the host sent QUIT (no payload)
// Sent alone instead, after the RESULT, by a child about to end: its exit
// (the teardown of its memory) then overlaps the next case.
inline constexpr char kEnding = 'D';
void hand_back(int status_fd, char reason, const std::string& payload);

// A RUN frame's payload.
struct CaseRequest {
  std::uint64_t number = 0;              // the host's count, for its bookkeeping
  std::map<std::string, double> values;  // names in lower case
  std::string run_dir;                   // absolute: the case's own folder
  bool write_rawfile = false;
  std::string payload;  // the frame's payload as it came, to hand back (case_child.h)
};
[[nodiscard]] bool decode_run_request(const std::string& payload, CaseRequest* request);

// What stays the same for every case of a worker.
struct WorkerSetup {
  const CaseDeck* deck = nullptr;
  const VectorSelection* selection = nullptr;
  worker_protocol::SharedVectors* shared = nullptr;
  bool reload_every_case = false;  // CORVANTIDE_NGSPICE_RELOAD=1: no circuit is kept
  bool deck_has_control = false;   // each case then runs in a process of its own
  // `set inputdir=...` and `set sourcepath=...` for the netlist's folder
  // (netlist/ngspice_input_files.h): the parent runs them once, and a
  // control section's script again first, since `source` points inputdir
  // at the sourced file's own folder.
  std::vector<std::string> input_commands;
  int status_fd = -1;  // a child's pipe to its parent (case_child.h); -1 in the parent
  ChildReport* report = nullptr;  // shared with the parent; nullptr in the parent
  // A rebuilt circuit (mc_source) of this deck has run a case well. Until
  // then a rebuilt case is a trial (CaseStart::trial).
  bool rebuild_proven = false;
  // A rebuild fails this deck where a fresh load does not (CIDER devices):
  // every case loads the deck in its own process.
  bool rebuild_fails = false;
  // Removing the parent's circuit killed a child: ngspice 39 crashes in
  // `remcirc` of a circuit with coupled transmission lines (CPL) that never
  // ran. A case then loads its own circuit beside the parent's; a new load
  // is the current circuit, so the case runs as on a fresh start.
  bool circuit_stays = false;
};

// One case as its parent prepared it.
struct CaseStart {
  CaseRequest request;
  CaseChoices choices;
  SplitDeck deck;  // the case's circuit and control lines
  // Commands from the loaded circuit to the case's (case_plan.h); nullopt:
  // the child loads the circuit itself.
  std::optional<std::vector<std::string>> commands;
  bool circuit_loaded = false;       // the process holds a circuit (that the child removes to load)
  // The case rebuilds the circuit, and no rebuild of this deck has run a
  // case well yet: its output is held back, and if it fails it ends as
  // NEEDS_LOAD, to be run again on a fresh load. Some devices (CIDER's
  // numerical models) lose their cards in a rebuild and fail only when
  // their analysis runs.
  bool trial = false;
  bool on_parent_circuit = false;  // the first case of a child: its circuit is the parent's
  std::uint64_t parent_load_ns = 0;  // the parent's load for this case, 0 when none
  std::uint64_t parent_load_cpu_ns = 0;
};

// What a case's process starts from, decided from the request alone and the
// state it was forked from (the parent's loaded circuit): READY; or the
// parent must load the circuit first; or the request is invalid (*error).
// retry: a rebuild failed the case, so it loads the deck itself.
enum class PlanStatus : std::uint8_t { READY = 0, NEEDS_PARENT_LOAD = 1, INVALID = 2 };
[[nodiscard]] PlanStatus plan_case(const WorkerSetup& setup, const LoadedCircuit& circuit,
                                   const CaseRequest& request, bool retry, CaseStart* start,
                                   std::string* error);

// How a case left its child.
enum class CaseEnd : std::uint8_t {
  ANSWERED = 0,    // its RESULT is sent; the child may serve another case
  FINISHED = 1,    // its RESULT is sent; the child must end
  NEEDS_LOAD = 2,  // nothing sent: a rebuild failed where a fresh load may not; load it instead
};

// Runs the case and sends its RESULT (except for NEEDS_LOAD). A `quit` of
// the control section ends the process from in here, once the RESULT is sent.
[[nodiscard]] CaseEnd run_case(const WorkerSetup& setup, const CaseStart& start,
                               LoadedCircuit& circuit);

// The RESULT of a case that no child answered (its load failed in the
// parent, its child died first), with the timings the parent measured.
void send_failure(worker_protocol::Outcome outcome, const std::string& message,
                  std::uint64_t load_ns = 0, std::uint64_t load_cpu_ns = 0);

// Tells the host that a load of the circuit begins (true) or ended, so that
// it times the load by the load's own limit (protocol.h LOAD).
void send_load_mark(bool begins);

// Makes the control sections' `quit` end the case's child (once it sent the
// case's RESULT) instead of the library; set once, before the first fork.
void intercept_quit();

}  // namespace cvn::worker
