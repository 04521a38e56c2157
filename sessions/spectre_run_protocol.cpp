// The Spectre session's run protocol: the command of one case, recognising the
// end of a run in Spectre's output, the result format, and the restart policy.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "sessions/spectre_session.h"

#include "engine/workspace.h"
#include "results/result_directory.h"

namespace cvn {
namespace {

// Drives one case through a running Spectre process and turns its output into a result. run()
// makes sure a process is ready and calls run_once(), which writes the command, reads lines until
// one settles the run, picks the result format and copies the files into a snapshot. The status
// steers the restarts: a transport failure or an exception leads to another attempt on a fresh
// process, while other statuses go straight back to the caller. One command must be settled before
// the next is written, because the output lines carry no case identifier.
constexpr std::string_view kCompletes = "spectre completes";
constexpr std::string_view kPeakMemory = "Peak resident memory used";
constexpr std::chrono::seconds kDefaultTimeout{60};
// Longest silence, per byte, before the wait loop looks again at the deadline and at whether the
// process is still alive.
constexpr int kReadWaitSeconds = 1;
// How long the closing lines of a run may lag behind its completion line.
constexpr std::chrono::seconds kRunTailGrace{1};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// True when the line says "spectre completes" with an error count of exactly
// zero: "... with 0 errors" succeeds, "... with 10 errors" does not.
bool reports_zero_errors(const std::string& line) {
  if (!contains(line, kCompletes)) return false;
  constexpr std::string_view errors = "0 errors";
  // In "with 10 errors" the match starts at the 0 and the character before it is the digit 1, so
  // the search moves on; in "with 0 errors" a space precedes it and the line counts.
  for (std::size_t at = line.find(errors); at != std::string::npos;
       at = line.find(errors, at + 1)) {
    if (at == 0) return true;
    const unsigned char before = static_cast<unsigned char>(line[at - 1]);
    if (before < '0' || before > '9') return true;
  }
  return false;
}

// Keeps seven significant digits: 0.1234567891 becomes "1.234568e-01", so values that differ only
// beyond that reach Spectre as the same number.
std::string format_value(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6e", value);
  return buffer;
}

// Walks root for a ".psfxl" file name; the snapshot folder holds only copies
// of earlier cases' files and is not walked, which keeps a case's cost
// independent of how many cases the slot has run.
bool tree_contains_psfxl(const std::string& root, const std::string& snapshot_folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    if (it.depth() == 0 && it->path().filename() == snapshot_folder) {
      // Takes effect at the next increment, so it must come before the continue.
      it.disable_recursion_pending();
      continue;
    }
    // Matches anywhere in the name, so a file with a further suffix after ".psfxl" counts too.
    if (it->path().filename().string().find(".psfxl") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A case with w = 1e-6 gives (progn (sclSetAttribute (sclGetParameter top "w") "value"
// 1.000000e-06) (sclRun "all")). progn yields the value of its last form, so the "t" or "nil" that
// follows belongs to sclRun. `top` must already be set, which start() does after the handshake.
std::string format_spectre_run_command(const Case& parameters) {
  std::string command = "(progn";
  for (const auto& [name, value] : parameters) {
    command += " (sclSetAttribute (sclGetParameter top \"";
    for (const char c : name) {
      if (c == '"' || c == '\\') command += '\\';
      command += c;
    }
    command += "\") \"value\" ";
    command += format_value(value);
    command += ')';
  }
  command += " (sclRun \"all\"))\n";
  return command;
}

int classify_spectre_completion_line(const std::string& line, bool* seen_peak_memory) {
  if (seen_peak_memory == nullptr) {
    return reports_zero_errors(line) ? kSpectreRunCompleted : kSpectreRunPending;
  }
  if (contains(line, kPeakMemory)) *seen_peak_memory = true;
  if (reports_zero_errors(line)) return kSpectreRunCompleted;
  // start() sends its setq request without reading the reply, so that reply can turn up in the
  // first case's wait. Without this gate a bare "nil" there would fail a run that is still going.
  if (!*seen_peak_memory) return kSpectreRunPending;
  if (line == "t") return kSpectreRunCompleted;
  if (line == "nil") return kSpectreRunNil;
  return kSpectreRunPending;
}

TaskResult SpectreSession::wait_for_completion(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + (timeout.count() <= 0 ? kDefaultTimeout : timeout);
  bool seen_peak_memory = false;
  std::string line;
  for (;;) {
    if (Clock::now() >= deadline) {
      // The process may still be working on this case, and its late output would be taken for the
      // next one's. The remembered lines survive the discard, so the message can still quote them.
      discard_process(false);
      return TaskResult::failure(TaskStatus::TIMEOUT, work_dir_,
                                 "Spectre run timed out; recent_output=" + recent_output_text(),
                                 0);
    }
    const ReadOutcome outcome =
        read_line_until(deadline, std::chrono::seconds(kReadWaitSeconds), &line);
    if (outcome != ReadOutcome::LINE) {
      // At end of file a read returns at once; this bounded wait keeps the loop from spinning
      // until the child can be reaped.
      if (outcome == ReadOutcome::END_OF_FILE) await_exit_after_eof(deadline);
      if (process_exited()) {
        return TaskResult::failure(
            TaskStatus::TRANSPORT_FAILURE, work_dir_,
            "Spectre process exited before run completion; recent_output=" + recent_output_text(),
            0);
      }
      continue;
    }
    const int code = classify_spectre_completion_line(line, &seen_peak_memory);
    // Worked out before the line is moved away below. It tells a completion line, whose closing
    // lines are still to come, from a "t", which is itself the last of them.
    const bool completion_line = code == kSpectreRunCompleted && reports_zero_errors(line);
    remember_output(std::move(line));
    if (code == kSpectreRunCompleted) {
      if (completion_line) read_run_tail(std::min(deadline, Clock::now() + kRunTailGrace));
      return TaskResult::success(work_dir_, "");
    }
    if (code == kSpectreRunNil) {
      return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_,
                                 "Spectre run returned nil; recent_output=" + recent_output_text(),
                                 0);
    }
  }
}

void SpectreSession::read_run_tail(Clock::time_point until) {
  std::string line;
  while (Clock::now() < until) {
    if (read_line_until(until, std::chrono::seconds(kReadWaitSeconds), &line) !=
        ReadOutcome::LINE) {
      // Silence or end of file here does not change the outcome: the run has already been reported
      // free of errors.
      return;
    }
    const bool value_line = line == "t" || line == "nil";
    remember_output(std::move(line));
    if (value_line) return;
  }
}

bool SpectreSession::snapshot_result_files(std::string* snapshot, std::string* error) {
  namespace fs = std::filesystem;
  const Result<ResultDirectory> directory = find_result_directory(work_dir_);
  if (!directory.ok()) {
    *error = directory.message;
    return false;
  }
  if (!snapshots_.create(snapshot, error)) return false;
  std::string target = *snapshot;
  if (directory.data.found_raw_directory) {
    // Keep the ".raw" folder's name, so the snapshot is found like the slot.
    target = join_path(target, fs::path(directory.data.path).filename().string());
    std::error_code failure;
    // A folder that already exists also counts as failure, since create_directory then returns
    // false.
    if (!fs::create_directory(target, failure) || failure) {
      *error = target + ": " + failure.message();
      return false;
    }
  }
  std::error_code failure;
  for (fs::directory_iterator it(directory.data.path, failure), end; !failure && it != end;
       it.increment(failure)) {
    std::error_code type_error;
    // Subfolders are passed over, as are entries whose type cannot be read.
    if (!it->is_regular_file(type_error)) continue;
    // Spectre may rewrite its result files in place: copy, never link.
    if (!snapshot_file(it->path().string(), target, false, error)) return false;
  }
  // Failing to open the directory or to advance in it ends the loop early, so a partial copy is
  // told from a full one only here.
  if (failure) {
    *error = directory.data.path + ": " + failure.message();
    return false;
  }
  return true;
}

TaskResult SpectreSession::run_once(const Case& parameters, std::chrono::seconds timeout) {
  if (!write_command(format_spectre_run_command(parameters))) {
    return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                               "failed to dispatch Spectre run command", 0);
  }
  TaskResult result = wait_for_completion(timeout);
  if (result.status != TaskStatus::SUCCESS) return result;
  // A ".psfxl" file on disk outranks the format that start() took from the options or the netlist;
  // with neither known, binary PSF is assumed.
  const ResultFormat format =
      tree_contains_psfxl(work_dir_, kSnapshotFolder)
          ? ResultFormat::PSFXL
          : (result_format_ == ResultFormat::UNKNOWN ? ResultFormat::BIN_PSF : result_format_);
  // The next case overwrites the slot's result files; this case's result
  // names a snapshot of them.
  std::string snapshot;
  std::string error;
  if (!snapshot_result_files(&snapshot, &error)) {
    // Not a transport failure, so run() does not simulate the case again when only the copying
    // failed.
    return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_,
                               "failed to snapshot Spectre case output: " + error, 0);
  }
  result = TaskResult::success(std::move(snapshot), "");
  result.result_format = format;
  return result;
}

TaskResult SpectreSession::run(const Case& parameters, std::chrono::seconds timeout) {
  const InterruptibleChild::RunScope run_scope(child_);
  // A negative setting counts as zero; restart_attempts = 2 allows three attempts.
  const int attempts = (options_.restart_attempts < 0 ? 0 : options_.restart_attempts) + 1;
  // An interrupted case is not retried: its process is gone, and the next
  // run starts a fresh one.
  auto interrupted = [this] {
    discard_process(false);
    return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                               "interrupted: the Spectre process was killed; recent_output=" +
                                   recent_output_text(),
                               0);
  };
  TaskResult result;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const bool last = attempt == attempts;
    try {
      if (child_.interrupted()) return interrupted();
      if (!(ready_ && !process_exited())) {
        // Closes the old pipes and ends what is left of the old process group before start()
        // overwrites their descriptors and ids.
        discard_process(false);
        start();
      }
      result = run_once(parameters, timeout);
    } catch (const std::exception& error) {
      discard_process(false);
      if (child_.interrupted()) return interrupted();
      if (last) {
        return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_, error.what(), 0);
      }
      continue;
    }
    // A case that succeeded before the interrupt took hold keeps its result; any other status, a
    // timeout included, is reported as interrupted.
    if (child_.interrupted() && result.status != TaskStatus::SUCCESS) return interrupted();
    // Timeouts and failed simulations end here without a retry. After a "nil" the process stays up
    // and serves the next case.
    if (result.status != TaskStatus::TRANSPORT_FAILURE) return result;
    discard_process(false);
    if (last) return result;
  }
  return result;
}

SessionFactory make_spectre_session_factory() {
  return [](std::uint64_t worker_id, const EvaluatorOptions& options,
            const std::string& work_dir) -> std::unique_ptr<SimulatorSession> {
    // The constructor takes options and work_dir by value, so the session does not depend on the
    // caller's objects afterwards.
    return std::make_unique<SpectreSession>(worker_id, options, work_dir);
  };
}

Evaluator make_spectre_evaluator(EvaluatorOptions options) {
  return Evaluator(std::move(options), make_spectre_session_factory());
}

}  // namespace cvn
