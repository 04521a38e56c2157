#pragma once

// The ngspice backend: one batch run of ngspice per case, on a built-in
// fixture netlist, in the worker slot's own directory.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/enums.h"
#include "engine/evaluator.h"
#include "engine/interruptible.h"
#include "engine/simulator_session.h"
#include "engine/case_snapshot.h"
#include "sessions/interruptible_child.h"

namespace cvn {

// How one ngspice process ended.
struct NgspiceProcessOutcome {
  // Exit status; 128 plus the signal number after a death by signal; -1 when
  // there is none (time-out, or a failure before or while waiting).
  std::int32_t exit_code = -1;
  bool timed_out = false;  // the time limit ended the run
  std::string error;       // empty after a normal exit; otherwise why the run failed
};

// Evaluates cases by writing a fixture netlist into work_dir, running
// "ngspice -b" on it with a time limit and checking its wrdata output. Keeps
// no process between cases; every run reaps its child (and the child's
// process group) before it returns. Used by one thread at a time; two
// sessions must never share a work_dir, since the file names are fixed.
//
// Files in work_dir, per task: rc_ac.cir / rc_ac.out, rc_tran.cir /
// rc_tran.out, resistor_divider_dc.cir / resistor_divider_dc.out, and
// ngspice.log (ngspice's standard output and error) for all of them.
//
// interrupt() from another thread kills the running ngspice's process group;
// its case ends with TRANSPORT_FAILURE "interrupted: ...", and the next run
// starts a fresh ngspice as always.
class NgspiceSession final : public SimulatorSession, public Interruptible {
 public:
  // Touches neither the file system nor processes.
  NgspiceSession(std::uint64_t worker_id, EvaluatorOptions options, std::string work_dir,
                 NgspiceBuiltinTask task);
  ~NgspiceSession() override;

  // Creates work_dir (with parents) and looks ngspice up afresh; idempotent
  // while started. Throws std::runtime_error when either fails.
  void start() override;
  // Runs one case; starts the session first when needed (start()'s exception
  // leaves run). A timeout of 0 or less means 60 seconds. Every problem of
  // the case is a failure result.
  [[nodiscard]] TaskResult run(const Case& parameters, std::chrono::seconds timeout) override;
  // Marks the session not started; no process outlives a run, so nothing else
  // is to be done. The next run looks ngspice up again.
  void stop(bool graceful) noexcept override;
  void interrupt() noexcept override { child_.interrupt(); }
  [[nodiscard]] std::uint64_t worker_id() const noexcept override { return worker_id_; }
  [[nodiscard]] const std::string& work_dir() const noexcept override { return work_dir_; }

 private:
  std::uint64_t worker_id_;
  EvaluatorOptions options_;  // kept for the slot; the time limit comes with each run
  std::string work_dir_;
  NgspiceBuiltinTask task_;
  std::string executable_;  // absolute path of ngspice; empty until start() succeeds
  bool started_ = false;
  CaseSnapshots snapshots_;  // cases/<n> below work_dir, one per successful case
  InterruptibleChild child_;  // the ngspice of the run in progress
};

// A factory that makes (does not start) an NgspiceSession for each slot.
[[nodiscard]] SessionFactory make_ngspice_session_factory(
    NgspiceBuiltinTask task = NgspiceBuiltinTask::RC_AC);

// An evaluator whose slots run ngspice on the given fixture; all sessions are
// started before it returns.
[[nodiscard]] Evaluator make_ngspice_evaluator(EvaluatorOptions options,
                                               NgspiceBuiltinTask task = NgspiceBuiltinTask::RC_AC);

}  // namespace cvn
