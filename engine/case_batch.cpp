/*
 * Runs one batch of cases at a time on a pool of simulator sessions, each slot with its own
 * folder, and hands outputs over as cases finish. submit checks the cases, starts the pool if
 * needed and gives the batch its own thread; the pool passes each case to a CaseBatchWorker, which
 * turns exceptions into failed outputs and applies keep_files. The batch thread queues outputs
 * under mutex_, and wait_for takes the whole queue. stop_source_ ends a batch early, while
 * cancelled_ tells the workers to keep no files of it.
 */
#include "engine/case_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/task_result.h"
#include "engine/batch_interrupter.h"
#include "engine/text_file.h"
#include "engine/workspace.h"
#include "engine/case_snapshot.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCaseLogName = "case.log";

// Seventeen significant digits identify a double exactly, so a value copied from the log repeats
// the same case; 0.1 is written as 0.10000000000000001.
std::string format_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

CaseOutput failure_output(TaskStatus status, std::string work_dir, std::string message) {
  CaseOutput output;
  output.result = TaskResult::failure(status, std::move(work_dir), std::move(message), 0);
  return output;
}

// Adapts one session to the pool and applies the keep_files policy to what
// each case leaves behind.
class CaseBatchWorker final : public ocp::Worker<Case, CaseOutput> {
 public:
  // The worker owns the session but only refers to reader and cancelled, which must outlive it;
  // CaseBatch passes its own members. output_session_ is the same session seen through a second
  // interface, and null when the session doesn't offer it.
  CaseBatchWorker(std::unique_ptr<SimulatorSession> session, std::string slot_dir,
                  std::chrono::seconds timeout, KeepFiles keep, const CaseFolderReader& reader,
                  const std::atomic<bool>& cancelled)
      : session_(std::move(session)),
        output_session_(dynamic_cast<CaseOutputSession*>(session_.get())),
        slot_dir_(std::move(slot_dir)),
        cases_dir_(fs::path(slot_dir_) / kSnapshotFolder),
        timeout_(timeout),
        keep_(keep),
        reader_(reader),
        cancelled_(cancelled) {}

  void start() override { session_->start(); }
  void shutdown() override { session_->stop(true); }
  [[nodiscard]] SimulatorSession& session() noexcept { return *session_; }

  CaseOutput run(const Case& parameters) override {
    const auto begin = std::chrono::steady_clock::now();
    CaseOutput output;
    try {
      output = run_session(parameters);
    } catch (const std::exception& error) {
      // Caught here rather than by the pool, so that keep_files applies.
      output = failure_output(TaskStatus::EXCEPTION, slot_dir_, error.what());
    }
    // A session that reported a positive time keeps it; otherwise the time since entry is used. It
    // is taken before settle_files, so clearing up files isn't counted.
    if (output.elapsed_seconds <= 0.0) {
      output.elapsed_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    settle_files(parameters, output);
    return output;
  }

 private:
  // A CaseOutputSession returns the whole output itself; for other sessions reader_ turns the
  // files in work_dir into plots. A successful run whose files can't be read becomes
  // SIMULATION_FAILED but keeps its work_dir, so that settle_files can still find the folder.
  CaseOutput run_session(const Case& parameters) {
    CaseOutput output;
    if (output_session_ != nullptr) {
      output = output_session_->run_with_output(parameters, timeout_);
    } else {
      output.result = session_->run(parameters, timeout_);
      if (output.result.status == TaskStatus::SUCCESS && reader_) {
        Result<std::vector<Plot>> plots = reader_(output.result.work_dir);
        if (plots.ok()) {
          output.data.plots = std::move(plots.data);
        } else {
          output.result = TaskResult::failure(
              TaskStatus::SIMULATION_FAILED, output.result.work_dir,
              "failed to read the case's results: " + plots.message, 0);
        }
      }
    }
    return output;
  }

  // True for a folder directly below this slot's cases/ folder: the only
  // kind of folder the batch ever removes.
  [[nodiscard]] bool is_case_folder(const std::string& folder) const {
    // The slot's own folder, where most sessions leave a case that wrote no
    // files of its own, is told apart without asking the file system.
    if (folder.empty() || folder == slot_dir_) return false;
    // Links and ".." are resolved on both sides before comparing, so a path such as cases/x/../..
    // counts as the slot folder it leads to and is refused. A path that can't be resolved is
    // refused as well, which leaves it on disk.
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    if (error) return false;
    const fs::path cases = fs::weakly_canonical(cases_dir_, error);
    if (error) return false;
    return resolved.parent_path() == cases && resolved != cases;
  }

  // A fresh folder for a failed case that has none of its own.
  [[nodiscard]] std::string make_failed_folder() {
    std::error_code error;
    fs::create_directories(cases_dir_, error);
    if (error) return {};
    for (;;) {
      const fs::path candidate = cases_dir_ / ("failed_" + std::to_string(next_failed_++));
      // When the folder already exists, for example from an earlier run in the same work_dir, this
      // returns false without an error and the loop tries the next number. A real error ends the
      // search with an empty path.
      if (fs::create_directory(candidate, error)) return candidate.string();
      if (error) return {};
    }
  }

  // The result of the write is ignored: a log that can't be written doesn't change the outcome of
  // the case.
  void write_case_log(const std::string& folder, const Case& parameters,
                      const CaseOutput& output) const {
    std::string text = "status: ";
    text += to_string(output.result.status);
    text += "\nmessage: " + output.result.message + "\nparameters:";
    for (const auto& [name, value] : parameters) text += " " + name + "=" + format_number(value);
    text += "\n\n" + output.data.log;
    (void)write_text_file(join_path(folder, kCaseLogName), text, 0664);
  }

  // Decides what stays on disk and makes work_dir agree with it: afterwards it names a kept folder
  // or is empty. Under FAILED, a success loses its folder, while a failure keeps its own or gets a
  // new failed_N, with a case.log inside.
  void settle_files(const Case& parameters, CaseOutput& output) {
    const bool failed = output.result.status != TaskStatus::SUCCESS;
    // A case cut short by a cancel is never handed out, so nothing of it stays.
    const bool keep = !cancelled_.load() &&
                      (keep_ == KeepFiles::ALL || (keep_ == KeepFiles::FAILED && failed));
    const bool own_folder = is_case_folder(output.result.work_dir);
    if (!keep) {
      if (own_folder) {
        std::error_code ignored;
        fs::remove_all(output.result.work_dir, ignored);
      }
      output.result.work_dir.clear();
      return;
    }
    if (!failed) {
      // The slot's folder is shared by the cases that run there, so its path isn't handed out as
      // belonging to this one.
      if (!own_folder) output.result.work_dir.clear();
      return;
    }
    const std::string folder = own_folder ? output.result.work_dir : make_failed_folder();
    output.result.work_dir = folder;
    if (!folder.empty()) write_case_log(folder, parameters, output);
  }

  // Declaration order matters here: output_session_ is cast from session_ and cases_dir_ is built
  // from slot_dir_, so each must come after its source.
  std::unique_ptr<SimulatorSession> session_;
  CaseOutputSession* output_session_;
  std::string slot_dir_;
  fs::path cases_dir_;
  std::chrono::seconds timeout_;
  KeepFiles keep_;
  const CaseFolderReader& reader_;
  const std::atomic<bool>& cancelled_;
  std::uint64_t next_failed_ = 0;
};

// error must not be null, because rethrowing a null exception_ptr is undefined; both callers test
// it first.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

const char* to_string(KeepFiles keep) noexcept {
  switch (keep) {
    case KeepFiles::NONE: return "none";
    case KeepFiles::FAILED: return "failed";
    case KeepFiles::ALL: return "all";
  }
  return "unknown";
}

// Compares against to_string, so the accepted words and the printed ones can't drift apart. The
// match is exact: "All" throws.
KeepFiles parse_keep_files(const std::string& text) {
  for (KeepFiles keep : {KeepFiles::NONE, KeepFiles::FAILED, KeepFiles::ALL}) {
    if (text == to_string(keep)) return keep;
  }
  throw std::invalid_argument("keep_files must be \"none\", \"failed\" or \"all\": " + text);
}

CaseBatch::CaseBatch(CaseBatchOptions options, SessionFactory factory, CaseFolderReader reader)
    : options_(std::move(options)), reader_(std::move(reader)) {
  if (options_.workers <= 0) throw std::invalid_argument("workers must be positive");
  if (options_.work_dir.empty()) throw std::invalid_argument("work_dir must not be empty");
  if (options_.timeout_seconds <= 0) {
    throw std::invalid_argument("timeout_seconds must be positive");
  }
  if (options_.restart_attempts < 0) {
    throw std::invalid_argument("restart_attempts must be >= 0");
  }
  if (!factory) throw std::invalid_argument("session factory is required");
  if (options_.netlist_path.empty()) throw std::invalid_argument("netlist_path must not be empty");

  EvaluatorOptions session_options;
  session_options.netlist_path = options_.netlist_path;
  session_options.num_workers = options_.workers;
  session_options.work_dir_base = options_.work_dir;
  session_options.timeout_seconds = options_.timeout_seconds;
  session_options.restart_attempts = options_.restart_attempts;
  for (std::int32_t i = 0; i < options_.workers; ++i) {
    slot_dirs_.push_back(join_path(options_.work_dir, "worker_" + std::to_string(i)));
  }
  const auto timeout = std::chrono::seconds(options_.timeout_seconds);
  // Borrows factory, session_options and timeout from the constructor by reference, so it may be
  // called only while the constructor runs. failure_handler captures just this and has no such
  // limit.
  auto worker_factory = [&](std::uint64_t id) -> std::unique_ptr<ocp::Worker<Case, CaseOutput>> {
    const std::string& slot = slot_dirs_[static_cast<std::size_t>(id)];
    std::unique_ptr<SimulatorSession> session = factory(id, session_options, slot);
    if (!session) throw std::runtime_error("session factory returned null");
    auto worker = std::make_unique<CaseBatchWorker>(std::move(session), slot, timeout,
                                                    options_.keep_files, reader_, cancelled_);
    // Borrowed pointers, as the worker owns the session. session(slot) looks up by position, so it
    // relies on workers being made in the order 0, 1, 2.
    sessions_.push_back(&worker->session());
    if (auto* interruptible = dynamic_cast<Interruptible*>(&worker->session())) {
      interruptible_sessions_.push_back(interruptible);
    }
    return worker;
  };
  auto failure_handler = [this](std::uint64_t id, const Case&, std::exception_ptr error) {
    return failure_output(TaskStatus::EXCEPTION, slot_dirs_[static_cast<std::size_t>(id)],
                          error ? exception_text(error) : "unknown exception");
  };
  pool_ = std::make_unique<Pool>(ocp::PoolOptions{static_cast<std::uint64_t>(options_.workers)},
                                 worker_factory, failure_handler);
}

CaseBatch::~CaseBatch() { stop(); }

void CaseBatch::start() { start(std::stop_token{}); }

// The interrupter lives only while the pool starts, so that a stop request can cut a slow start
// short. started_ is set afterwards, so a start that throws can be tried again.
void CaseBatch::start(std::stop_token stop) {
  if (started_) return;
  {
    const BatchInterrupter interrupter(std::move(stop), interruptible_sessions_);
    pool_->start_all();
  }
  started_ = true;
}

namespace {

// The most conditions a batch's cases are grouped by (CaseBatchOptions::condition_of).
constexpr std::size_t kMostCaseGroups = 512;

}  // namespace

// Stops at the first bad case and puts its index in front of the message, as in "case 2: ...".
// Exceptions other than invalid_argument pass through unchanged.
void CaseBatch::check(const std::vector<Case>& cases) const {
  if (!options_.check_case) return;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      options_.check_case(cases[i]);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument("case " + std::to_string(i) + ": " + error.what());
    }
  }
}

void CaseBatch::submit(std::vector<Case> cases) {
  // When finished_ equals batch_size_ the old thread may not have cleared running_ yet, so that
  // state is let through and submit_checked waits for the thread.
  if (finished_.load() != batch_size_ && running()) throw std::runtime_error("a batch is still running");
  check(cases);
  submit_checked(std::move(cases));
}

void CaseBatch::submit_checked(std::vector<Case> cases) {
  // Once the last batch has handed over all its cases its thread is only
  // returning: wait for it rather than refuse the next batch.
  if (finished_.load() == batch_size_) join_finished_thread();
  if (running()) throw std::runtime_error("a batch is still running");
  // Cases that need the same loaded condition share a group number.
  std::vector<std::size_t> groups;
  if (options_.condition_of) {
    std::map<std::string, std::size_t> numbers;
    groups.reserve(cases.size());
    for (const Case& values : cases) {
      // A new condition gets the next free number and a known one keeps its first: conditions A,
      // B, A give 0, 1, 0.
      groups.push_back(numbers.try_emplace(options_.condition_of(values), numbers.size()).first->second);
    }
    // Picking a group costs a look at every group: past a few hundred (a
    // temperature drawn per case) grouping would cost more than it saves.
    if (numbers.size() < 2 || numbers.size() > kMostCaseGroups) groups.clear();
  }
  // The old thread must be joined before batch_thread_ is assigned below, since assigning to a
  // joinable std::thread ends the program.
  join_finished_thread();
  start();
  // A requested stop can't be taken back, so each batch gets a fresh source. cancelled_ is cleared
  // too, or the workers would go on dropping files after an earlier cancel.
  stop_source_ = std::stop_source();
  cancelled_.store(false);
  finished_.store(0);
  batch_size_ = cases.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    batch_error_ = nullptr;
    finished_cases_.clear();
  }
  batch_thread_ = std::thread([this, cases = std::move(cases), groups = std::move(groups),
                               stop = stop_source_.get_token()]() mutable {
    run_batch_thread(std::move(cases), std::move(groups), std::move(stop));
  });
}

void CaseBatch::run_batch_thread(std::vector<Case> cases, std::vector<std::size_t> groups,
                                 std::stop_token stop) {
  std::exception_ptr error;
  try {
    // Goes out of scope after run_batch has returned, which ends its watcher before this thread
    // finishes, so no late interrupt reaches a case of the next batch.
    const BatchInterrupter interrupter(stop, interruptible_sessions_);
    auto deliver = [this, &stop](std::size_t index, CaseOutput& output) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A case that ended after the stop was requested was cut short by it.
        if (stop.stop_requested()) return;
        finished_cases_.push_back(IndexedOutput{index, std::move(output)});
        finished_.fetch_add(1);
        // A waiter that asked for more cases sleeps on: one wake-up per group, not per case.
        if (finished_cases_.size() < wanted_) return;
      }
      // Called after the lock is released, so the woken waiter doesn't block on it straight away.
      changed_.notify_all();
    };
    // The outputs were moved out one by one as their cases ended.
    (void)pool_->run_batch(cases, stop, deliver, groups);
  } catch (...) {
    error = std::current_exception();
  }
  {
    // Both fields change under one lock, so a waiter that sees the batch ended also sees its
    // error.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    batch_error_ = error;
  }
  changed_.notify_all();
}

// Sleeps until at_least outputs are queued, the batch ends or the time is up, then takes all that
// is queued: asked for 4 with 2 queued at the timeout, it returns 2. An at_least of 0 counts as 1,
// since a queue of size 0 would otherwise satisfy it at once.
std::vector<IndexedOutput> CaseBatch::wait_for(std::chrono::milliseconds timeout,
                                               std::size_t at_least) {
  std::vector<IndexedOutput> taken;
  std::unique_lock<std::mutex> lock(mutex_);
  wanted_ = std::max<std::size_t>(at_least, 1);
  changed_.wait_for(lock, timeout,
                    [this] { return finished_cases_.size() >= wanted_ || !running_; });
  wanted_ = 1;
  taken.swap(finished_cases_);
  // Outputs that finished before the error are handed over first; a later call that finds the
  // queue empty throws. The exchange clears the error, so it is thrown once.
  if (batch_error_ && taken.empty()) {
    std::exception_ptr error = std::exchange(batch_error_, nullptr);
    lock.unlock();
    throw std::runtime_error("the batch ended early: " + exception_text(error));
  }
  return taken;
}

std::size_t CaseBatch::finished_count() const noexcept { return finished_.load(); }

bool CaseBatch::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// cancelled_ is set before the stop is requested, so a worker whose case the stop cuts short
// already sees it in settle_files and keeps none of its files. The join means that no batch thread
// is left on return.
void CaseBatch::cancel() {
  if (!batch_thread_.joinable()) return;
  cancelled_.store(true);
  stop_source_.request_stop();
  batch_thread_.join();
}

void CaseBatch::join_finished_thread() {
  if (batch_thread_.joinable()) batch_thread_.join();
}

// The batch thread is joined first because it uses the pool. Clearing started_ lets the next
// submit start the pool again.
void CaseBatch::stop() {
  cancel();
  if (pool_) pool_->shutdown_all();
  started_ = false;
}

const SimulatorSession& CaseBatch::session(std::size_t slot) const {
  if (slot >= sessions_.size()) throw std::out_of_range("no such slot");
  return *sessions_[slot];
}

// With 4 workers the slots are 0 to 3, and 4 throws. The reference points into slot_dirs_, which
// the constructor fills.
const std::string& CaseBatch::slot_dir(std::size_t slot) const {
  if (slot >= slot_dirs_.size()) throw std::out_of_range("no such slot");
  return slot_dirs_[slot];
}

}  // namespace cvn
