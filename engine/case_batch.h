#pragma once

// A streaming, cancellable batch on long-lived slots: the sessions of a
// SessionFactory, one per slot, run the cases of a submitted list on a
// background thread, and every finished case is handed out, with its index in
// the list, as soon as it ends (in any order). The caller's thread collects
// them with wait_for and reads the progress counter; no core thread ever
// calls back into the caller.
//
// Sessions that are CaseOutputSession give their vectors; for the others the
// batch reads them from the case's result folder with the reader it is given.
// After each case the case's own folder (cases/<n> below its slot) is removed
// unless keep_files asks to keep it; a kept failed case gets a case.log with
// its status, message, parameters and the simulator's output.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/case_data.h"
#include "core/result.h"
#include "engine/case_output_session.h"
#include "engine/interruptible.h"
#include "engine/ordered_concurrent_pool.h"
#include "engine/simulator_session.h"

namespace cvn {

// Which case folders stay on disk after their case.
enum class KeepFiles : std::int32_t {
  NONE = 0,    // none: a case leaves no folder of its own
  FAILED = 1,  // the folders of failed cases, each with a case.log
  ALL = 2,     // every case's folder
};

// "none", "failed", "all".
[[nodiscard]] const char* to_string(KeepFiles keep) noexcept;
// The inverse of to_string; std::invalid_argument for any other text.
[[nodiscard]] KeepFiles parse_keep_files(const std::string& text);

// Reads the vectors of a finished case from its result folder (the work_dir
// of its TaskResult), for sessions that keep them only in files.
using CaseFolderReader = std::function<Result<std::vector<Plot>>(const std::string& folder)>;

struct CaseBatchOptions {
  // Handed to the sessions (EvaluatorOptions::netlist_path of the factory's
  // options); the batch itself never opens it. Must not be empty.
  std::string netlist_path;
  std::int32_t workers = 1;         // slots, one session each
  std::string work_dir;             // slot i works in work_dir/worker_<i>
  std::int32_t timeout_seconds = 60;   // time limit of one case (and of a Spectre start-up)
  std::int32_t restart_attempts = 1;   // retries on a fresh process after a transport failure
  KeepFiles keep_files = KeepFiles::NONE;
  // Called by submit on every case before any of them runs; throws
  // std::invalid_argument naming what is wrong with the case. The batch knows
  // nothing of the netlist's parameters: the maker of the batch decides what
  // this checks (for a user's netlist: its declared parameters and the
  // reserved keys). No check when empty.
  std::function<void(const Case&)> check_case;
  // What a slot must have loaded to run the case cheaply (for a user's
  // netlist: its library sections). Cases of one condition go to a slot that
  // ran one of them before, so that a slot loads each condition once rather
  // than as cases happen to come; they then end out of case order. All cases
  // are alike when empty, and when they need more than a few hundred
  // conditions.
  std::function<std::string(const Case&)> condition_of;
};

// One finished case.
struct IndexedOutput {
  std::size_t index = 0;  // position in the list given to submit
  // result.work_dir is the case's kept folder, "" when none was kept.
  CaseOutput output;
};

class CaseBatch {
 public:
  // Makes (does not start) one session per slot with the factory. Throws
  // std::invalid_argument for bad options (no workers, work_dir, time limit,
  // netlist_path or factory; negative restart_attempts), std::runtime_error
  // when the factory gives no session.
  CaseBatch(CaseBatchOptions options, SessionFactory factory, CaseFolderReader reader);
  CaseBatch(const CaseBatch&) = delete;
  CaseBatch& operator=(const CaseBatch&) = delete;
  // Cancels a running batch and stops every slot.
  ~CaseBatch();

  // Starts every slot at once; returns at once when started. Throws the
  // first slot's failure (every slot stopped).
  void start();
  // As start; a stop requested meanwhile interrupts the sessions that are
  // Interruptible, whose start-up then fails (start throws).
  void start(std::stop_token stop);
  // Passes every case to options.check_case first (its std::invalid_argument
  // is rethrown with its message prefixed by "case <i>: ", and nothing runs),
  // then runs them on a background thread and returns at once. Starts the
  // slots first when needed. std::runtime_error while a batch still has cases to hand
  // out (once it has handed out all of them, submit waits for its thread). Cases of
  // an earlier batch that were never taken with wait_for are dropped.
  void submit(std::vector<Case> cases);
  // As submit, for cases that check has passed already: a caller that checks
  // the next list while the current one runs hands it over without the slots
  // waiting for its check.
  void submit_checked(std::vector<Case> cases);
  // The check submit makes first, alone: options.check_case on every case,
  // its std::invalid_argument rethrown with "case <i>: " before its message.
  void check(const std::vector<Case>& cases) const;
  // Takes the cases finished since the last call, waiting up to timeout for
  // at least at_least of them (one when 0); returns at once (possibly empty)
  // when the batch is not running. A case is handed out once. Rethrows,
  // once, an error that ended the batch thread (the slots were stopped under it).
  [[nodiscard]] std::vector<IndexedOutput> wait_for(std::chrono::milliseconds timeout,
                                                    std::size_t at_least = 1);
  // Cases of the current (or last) submit that have finished and will be
  // (or were) handed out. Readable from any thread without blocking.
  [[nodiscard]] std::size_t finished_count() const noexcept;
  [[nodiscard]] bool running() const;
  // No further case starts, the running sessions are interrupted (their
  // simulators killed), and the batch thread is joined. Cases that end after
  // the request are not handed out; those finished before it still are.
  // The slots stay started for the next submit. Idempotent.
  void cancel();
  // cancel(), then stops every slot; start (or submit) starts them again.
  void stop();

  [[nodiscard]] std::size_t slot_count() const noexcept { return sessions_.size(); }
  // The session of one slot, for callers that ask it about itself (a version).
  [[nodiscard]] const SimulatorSession& session(std::size_t slot) const;
  [[nodiscard]] const std::string& slot_dir(std::size_t slot) const;

 private:
  using Pool = ocp::OrderedConcurrentPool<Case, CaseOutput>;

  void run_batch_thread(std::vector<Case> cases, std::vector<std::size_t> groups,
                        std::stop_token stop);
  void join_finished_thread();

  CaseBatchOptions options_;
  CaseFolderReader reader_;  // used by the workers; outlives the pool
  std::atomic<bool> cancelled_{false};  // the running batch is being cancelled; read by the workers
  std::vector<std::string> slot_dirs_;
  std::vector<SimulatorSession*> sessions_;         // owned by the pool's workers
  std::vector<Interruptible*> interruptible_sessions_;
  std::unique_ptr<Pool> pool_;
  bool started_ = false;

  std::thread batch_thread_;
  std::stop_source stop_source_;
  std::atomic<std::size_t> finished_{0};
  std::size_t batch_size_ = 0;  // cases of the last submit; set and read by the caller's thread

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool running_ = false;
  std::vector<IndexedOutput> finished_cases_;
  std::size_t wanted_ = 1;  // finished cases the waiter in wait_for waits for
  std::exception_ptr batch_error_;
};

}  // namespace cvn
