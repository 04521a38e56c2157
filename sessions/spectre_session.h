#pragma once

// The Spectre session: one persistent Spectre process per worker slot, driven
// in its interactive Skill mode over a pair of pipes. Each case sets the
// parameters of the loaded circuit and runs every analysis; the end of a run
// is recognised in Spectre's output, and a process that breaks down is
// replaced.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/task_result.h"
#include "engine/evaluator.h"
#include "engine/interruptible.h"
#include "engine/simulator_session.h"
#include "engine/case_snapshot.h"
#include "sessions/interruptible_child.h"
#include "sessions/process.h"

namespace cvn {

// Completion codes of classify_spectre_completion_line.
inline constexpr int kSpectreRunPending = 0;    // the line does not end the run
inline constexpr int kSpectreRunCompleted = 1;  // the run completed successfully
inline constexpr int kSpectreRunNil = 2;        // the run returned nil

// The one-line Skill command that sets every parameter of the case on the
// circuit handle `top` (in the case's name order) and runs all analyses.
// Values are written with %.6e; quotes and backslashes in names are escaped.
[[nodiscard]] std::string format_spectre_run_command(const Case& parameters);

// Decides whether one output line ends a run. seen_peak_memory (may be null)
// carries, across the lines of one run, whether "Peak resident memory used"
// has been seen; only then does a bare "t" or "nil" line settle the run. A
// "spectre completes" line counts as success only with an error count of
// exactly zero.
[[nodiscard]] int classify_spectre_completion_line(const std::string& line,
                                                   bool* seen_peak_memory);

// interrupt() from another thread kills the Spectre process group while a
// case runs; that case ends with TRANSPORT_FAILURE "interrupted: ..." without
// a restart, and the next run starts a fresh process, as after a breakdown.
// During start() it ends the start-up, which throws "interrupted: ...".
class SpectreSession final : public SimulatorSession, public Interruptible {
 public:
  // No file-system or process activity.
  SpectreSession(std::uint64_t worker_id, EvaluatorOptions options, std::string work_dir);
  ~SpectreSession() override;

  // Launches Spectre in work_dir and waits for its interactive prompt; returns
  // at once when ready. Throws std::runtime_error after cleaning up.
  void start() override;
  // Runs one case, restarting a broken process up to options.restart_attempts times.
  [[nodiscard]] TaskResult run(const Case& parameters, std::chrono::seconds timeout) override;
  void stop(bool graceful) noexcept override;
  void interrupt() noexcept override { child_.interrupt(); }
  [[nodiscard]] std::uint64_t worker_id() const noexcept override { return worker_id_; }
  // The working directory exactly as given; the child gets its absolute form.
  [[nodiscard]] const std::string& work_dir() const noexcept override { return work_dir_; }

  // Creates work_dir and its missing parents (mode 0775).
  void prepare_workspace() const;
  // Creates the close-on-exec pipes and the child in a process group of its own.
  void launch_process();
  // Writes every byte of command to Spectre's input. A process that has gone
  // makes this return false; it never raises SIGPIPE in the host.
  [[nodiscard]] bool write_command(const std::string& command);
  // Reads one line (line feed removed, carriage returns dropped), waiting at
  // most timeout_seconds for each byte.
  [[nodiscard]] bool read_line_with_timeout(int timeout_seconds, std::string* line);
  // Appends a non-empty line to the last 12 remembered output lines.
  void remember_output(std::string line);
  // The remembered lines joined with " | ", or "no output".
  [[nodiscard]] std::string recent_output_text() const;
  // True when no child is running any more (reaps it if it has ended).
  [[nodiscard]] bool process_exited();
  // Asks a ready process to quit when graceful, waits about two seconds,
  // kills its process group, reaps it and closes the pipes. Never throws.
  void discard_process(bool graceful) noexcept;
  // Waits for the interactive front end's marker line; throws on failure.
  void wait_for_handshake();
  // Reads output until the run ends or the time limit passes.
  [[nodiscard]] TaskResult wait_for_completion(std::chrono::seconds timeout);
  // Sends one case and waits for its run, without restarts.
  [[nodiscard]] TaskResult run_once(const Case& parameters, std::chrono::seconds timeout);

  // Observers.
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] ResultFormat result_format() const noexcept { return result_format_; }
  [[nodiscard]] int stdin_fd() const noexcept { return stdin_fd_; }
  [[nodiscard]] int stdout_fd() const noexcept { return stdout_fd_; }
  [[nodiscard]] const EvaluatorOptions& options() const noexcept { return options_; }

 private:
  enum class ReadOutcome : std::int32_t {
    LINE = 0,        // a line was read
    TIMED_OUT = 1,   // no byte within the wait, or the deadline passed
    END_OF_FILE = 2, // the write end is closed and nothing is left
    FAILED = 3,      // the wait or the read failed
  };
  using Clock = std::chrono::steady_clock;

  // Reads one line, waiting at most per_byte for each byte and never past
  // deadline, so a process that trickles bytes without a line feed cannot
  // hold the caller beyond its time limit.
  ReadOutcome read_line_until(Clock::time_point deadline, std::chrono::milliseconds per_byte,
                              std::string* line);
  // Spectre prints its completion line before the closing lines of the run
  // ("Peak resident memory used ...", then the value "t"). Left in the pipe,
  // those would end the next case's wait before its run has even started, so
  // they are read here, up to the value line or until the given time.
  void read_run_tail(Clock::time_point until);
  // After end of file: gives the child up to a second (bounded by deadline)
  // to be reaped, so that a closed pipe is not polled in a busy loop.
  void await_exit_after_eof(Clock::time_point deadline) noexcept;
  // Waits for the child until deadline like process::wait_until, and reaps it
  // only after interrupt() has forgotten it.
  process::WaitResult wait_child_until(Clock::time_point deadline) noexcept;
  // Copies the regular files of the case's result directory into a new
  // snapshot directory (keeping a ".raw" folder's name) and names it.
  [[nodiscard]] bool snapshot_result_files(std::string* snapshot, std::string* error);

  std::uint64_t worker_id_;
  EvaluatorOptions options_;
  std::string work_dir_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
  ResultFormat result_format_ = ResultFormat::UNKNOWN;
  std::vector<std::string> recent_output_;
  // Process group of the launched child; kept after the child is reaped so
  // that discard_process can still end what the child started.
  pid_t process_group_ = -1;
  CaseSnapshots snapshots_;  // cases/<n> below work_dir, one per successful case
  InterruptibleChild child_;  // the process as interrupt() sees it
};

// A session factory that constructs (does not start) SpectreSessions.
[[nodiscard]] SessionFactory make_spectre_session_factory();

// An evaluator over Spectre sessions; all sessions are started when it returns.
[[nodiscard]] Evaluator make_spectre_evaluator(EvaluatorOptions options);

}  // namespace cvn
