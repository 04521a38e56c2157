#include "sessions/ngspice_session.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "discovery/simulator_discovery.h"
#include "engine/text_file.h"
#include "engine/workspace.h"
#include "sessions/ngspice_fixtures.h"
#include "sessions/ngspice_wrdata.h"
#include "sessions/process.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogFileName = "ngspice.log";
constexpr std::size_t kLogHeadChars = 4096;
constexpr auto kTerminateGrace = 50ms;
constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

// The fixed files and detail key of one built-in task.
struct TaskFiles {
  const char* netlist;
  const char* output;
  const char* detail_key;
};

const TaskFiles* files_of(NgspiceBuiltinTask task) noexcept {
  static constexpr TaskFiles kAc{"rc_ac.cir", "rc_ac.out", "ngspice_ac_output="};
  static constexpr TaskFiles kTran{"rc_tran.cir", "rc_tran.out", "ngspice_tran_output="};
  static constexpr TaskFiles kDc{"resistor_divider_dc.cir", "resistor_divider_dc.out",
                                 "ngspice_dc_output="};
  switch (task) {
    case NgspiceBuiltinTask::RC_AC: return &kAc;
    case NgspiceBuiltinTask::RC_TRAN: return &kTran;
    case NgspiceBuiltinTask::RESISTOR_DIVIDER_DC: return &kDc;
  }
  return nullptr;
}

// Only called with a task that files_of knows. Throws the fixture's validation message.
std::string render_netlist(NgspiceBuiltinTask task, const Case& parameters,
                           const std::string& output_filename) {
  switch (task) {
    case NgspiceBuiltinTask::RC_AC:
      return render_ngspice_rc_ac_netlist(ngspice_rc_ac_config_from_state(parameters),
                                          output_filename);
    case NgspiceBuiltinTask::RC_TRAN:
      return render_ngspice_rc_tran_netlist(ngspice_rc_tran_config_from_state(parameters),
                                            output_filename);
    case NgspiceBuiltinTask::RESISTOR_DIVIDER_DC:
      return render_ngspice_resistor_divider_dc_netlist(
          ngspice_resistor_divider_dc_config_from_state(parameters), output_filename);
  }
  throw std::invalid_argument("unknown Ngspice builtin task");
}

// Reads the output back; the number of rows on success, the reader's failure otherwise.
struct OutputCheck {
  bool ok = false;
  std::size_t rows = 0;
  std::string message;
};

template <typename T, typename Rows>
OutputCheck checked(const Result<T>& read, Rows rows) {
  if (!read.ok()) return OutputCheck{false, 0, read.message};
  return OutputCheck{true, rows(read.data), {}};
}

OutputCheck check_output(NgspiceBuiltinTask task, const std::string& output_path) {
  switch (task) {
    case NgspiceBuiltinTask::RC_AC:
      return checked(read_ngspice_wrdata_ac_response(output_path, "v(out)"),
                     [](const AcResponse& data) { return data.frequency_hz.size(); });
    case NgspiceBuiltinTask::RC_TRAN:
      return checked(read_ngspice_wrdata_tran_waveform(output_path, "v(out)"),
                     [](const TranWaveform& data) { return data.time_s.size(); });
    case NgspiceBuiltinTask::RESISTOR_DIVIDER_DC:
      return checked(read_ngspice_wrdata_dc_sweep(output_path, "Vin", "v(out)"),
                     [](const DcSweep& data) { return data.sweep_values.size(); });
  }
  return OutputCheck{false, 0, "unknown Ngspice builtin task"};
}

// Removes path; true when it is gone (or was never there).
bool remove_if_present(const std::string& path) noexcept {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// At most the first 4096 characters; "" when the file cannot be read.
std::string read_log_head(const std::string& path) {
  std::string head;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return head;
  head.resize(kLogHeadChars);
  std::size_t filled = 0;
  while (filled < kLogHeadChars) {
    const ssize_t got = ::read(fd, head.data() + filled, kLogHeadChars - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  process::close_fd(fd);
  head.resize(filled);
  return head;
}

// The runner's reason, kept after the fixed message so it is not lost.
std::string with_error(std::string message, const std::string& error) {
  if (!error.empty()) message += "; error=" + error;
  return message;
}

NgspiceProcessOutcome run_ngspice_batch(const std::string& executable,
                                        const std::string& work_dir,
                                        const std::string& netlist_name,
                                        const std::string& log_path,
                                        std::chrono::seconds timeout,
                                        InterruptibleChild& child) {
  NgspiceProcessOutcome outcome;
  // Close-on-exec so no other slot's child inherits it; O_NONBLOCK so a FIFO
  // in its place fails instead of waiting for a reader.
  int log_fd =
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0664);
  if (log_fd < 0) {
    outcome.error = "failed to open ngspice log file: " + process::error_text(errno);
    return outcome;
  }

  // Standard input stays /dev/null: after some netlist errors ngspice waits at
  // a prompt, and with nothing to read it ends instead of hanging.
  process::SpawnOptions options;
  options.argv = {executable, "-b", netlist_name};
  options.work_dir = work_dir;
  options.stdout_fd = log_fd;
  options.stderr_fd = log_fd;
  const process::SpawnResult spawned = process::spawn(options);
  process::close_fd(log_fd);
  if (spawned.pid < 0) {
    if (spawned.error == EAGAIN) {
      outcome.error = "failed to fork ngspice process: " + process::error_text(spawned.error);
      return outcome;
    }
    // The shell's convention: 126 when the directory could not be entered,
    // 127 when the program could not be executed.
    outcome.exit_code = spawned.work_dir_failed ? 126 : 127;
    outcome.error = process::error_text(spawned.error);
    return outcome;
  }

  // Capped so that the deadline cannot overflow the clock.
  const auto limit = timeout.count() <= 0 ? std::chrono::seconds(60s)
                                          : std::min<std::chrono::seconds>(timeout, kLongestLimit);
  const auto deadline = process::Clock::now() + limit;
  // An interrupt that came first has killed the child already; it is reaped below.
  (void)child.set(spawned.pid);
  // The child is waited for unreaped, and forgotten by interrupt() before it
  // is reaped, so a kill never reaches a reused pid.
  process::WaitResult waited = process::wait_exit_until(spawned.pid, deadline);
  child.clear();
  if (waited.state == process::WaitState::EXITED) waited = process::wait_blocking(spawned.pid);
  switch (waited.state) {
    case process::WaitState::EXITED:
      outcome.exit_code = process::exit_code_of(waited.status);
      if (WIFSIGNALED(waited.status)) {
        outcome.error = "ngspice was terminated by signal";
      } else if (!WIFEXITED(waited.status)) {
        outcome.error = "ngspice exited with unknown wait status";
      }
      break;
    case process::WaitState::RUNNING:
      // SIGTERM to the whole group, a short grace, then SIGKILL; always reaped.
      process::terminate_group(spawned.pid, kTerminateGrace);
      outcome.timed_out = true;
      outcome.error = "ngspice run timed out";
      break;
    case process::WaitState::NOT_CHILD:
      outcome.error = "failed while waiting for ngspice: " + process::error_text(ECHILD);
      break;
    case process::WaitState::FAILED:
      outcome.error = "failed while waiting for ngspice: " + process::error_text(waited.error);
      process::kill_group(spawned.pid);
      break;
  }
  return outcome;
}

}  // namespace

NgspiceSession::NgspiceSession(std::uint64_t worker_id, EvaluatorOptions options,
                               std::string work_dir, NgspiceBuiltinTask task)
    : worker_id_(worker_id),
      options_(std::move(options)),
      work_dir_(std::move(work_dir)),
      task_(task),
      snapshots_(work_dir_) {}

NgspiceSession::~NgspiceSession() { stop(true); }

void NgspiceSession::start() {
  if (started_) return;
  const std::string directory_failure = "failed to create Ngspice worker directory: " + work_dir_;
  if (work_dir_.empty()) throw std::runtime_error(directory_failure);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(work_dir_, error);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) throw std::runtime_error(directory_failure);
  } else {
    std::filesystem::create_directories(work_dir_, error);
    if (error) throw std::runtime_error(directory_failure);
  }

  const SimulatorInfo info = find_simulator(SimulatorKind::NGSPICE);
  // A relative path was found against the current directory; the child runs
  // in work_dir, so it gets the absolute form of what was found.
  executable_ = info.found ? process::absolute_path(info.executable) : std::string();
  if (executable_.empty()) {
    throw std::runtime_error(
        "ngspice executable was not found; set CORVANTIDE_NGSPICE or update PATH");
  }
  started_ = true;
}

TaskResult NgspiceSession::run(const Case& parameters, std::chrono::seconds timeout) {
  const InterruptibleChild::RunScope run_scope(child_);
  if (!started_) start();
  const TaskFiles* files = files_of(task_);
  if (files == nullptr) {
    return TaskResult::failure(TaskStatus::EXCEPTION, work_dir_, "unknown Ngspice builtin task", 0);
  }
  const std::string netlist_path = join_path(work_dir_, files->netlist);
  const std::string output_path = join_path(work_dir_, files->output);
  const std::string log_path = join_path(work_dir_, kLogFileName);

  // The case's files are replaced, never rewritten in place, so that the
  // snapshot of an earlier case can share them by hard link.
  const bool netlist_linkable = remove_if_present(netlist_path);
  const bool log_linkable = remove_if_present(log_path);

  try {
    if (!write_text_file(netlist_path, render_netlist(task_, parameters, files->output), 0666)) {
      return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                                 "failed to write Ngspice netlist: " + netlist_path, 0);
    }
  } catch (const std::exception& e) {
    return TaskResult::failure(TaskStatus::EXCEPTION, work_dir_, e.what(), 0);
  }

  // An ngspice that exits 0 without writing must not pass off the previous
  // case's output as its own.
  if (::unlink(output_path.c_str()) != 0 && errno != ENOENT) {
    return TaskResult::failure(
        TaskStatus::TRANSPORT_FAILURE, work_dir_,
        with_error("failed to remove previous ngspice output: " + output_path,
                   process::error_text(errno)),
        0);
  }

  if (child_.interrupted()) {
    return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                               "interrupted: the case was stopped before ngspice started", 0);
  }
  const NgspiceProcessOutcome outcome =
      run_ngspice_batch(executable_, work_dir_, files->netlist, log_path, timeout, child_);
  // A run that ended cleanly before the kill reached it keeps its result.
  if (child_.interrupted() && (outcome.exit_code != 0 || !outcome.error.empty())) {
    return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                               with_error("interrupted: ngspice was killed", outcome.error),
                               outcome.exit_code);
  }
  if (outcome.timed_out) {
    return TaskResult::failure(TaskStatus::TIMEOUT, work_dir_, outcome.error, 0);
  }
  if (outcome.exit_code == 126 || outcome.exit_code == 127) {
    return TaskResult::failure(
        TaskStatus::STARTUP_FAILED, work_dir_,
        with_error("failed to execute ngspice; log=" + read_log_head(log_path), outcome.error),
        outcome.exit_code);
  }
  if (outcome.exit_code != 0) {
    return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_,
                               with_error("ngspice exited with non-zero status; log=" +
                                              read_log_head(log_path),
                                          outcome.error),
                               outcome.exit_code);
  }

  const OutputCheck check = check_output(task_, output_path);
  if (!check.ok) {
    return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_, check.message, 0);
  }
  // The slot's files belong to the next case from now on; the result names a
  // snapshot of this case's files instead.
  std::string snapshot;
  std::string error;
  if (!snapshots_.create(&snapshot, &error) ||
      !snapshot_file(netlist_path, snapshot, netlist_linkable, &error) ||
      !snapshot_file(output_path, snapshot, true, &error) ||
      !snapshot_file(log_path, snapshot, log_linkable, &error)) {
    return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_,
                               "failed to snapshot ngspice case output: " + error, 0);
  }
  const std::string snapshot_output = join_path(snapshot, files->output);
  TaskResult result = TaskResult::success(
      snapshot, files->detail_key + snapshot_output + ";samples=" + std::to_string(check.rows));
  result.result_format = ResultFormat::NSPICE_WRDATA;
  return result;
}

void NgspiceSession::stop(bool /*graceful*/) noexcept { started_ = false; }

SessionFactory make_ngspice_session_factory(NgspiceBuiltinTask task) {
  return [task](std::uint64_t worker_id, const EvaluatorOptions& options,
                const std::string& work_dir) -> std::unique_ptr<SimulatorSession> {
    return std::make_unique<NgspiceSession>(worker_id, options, work_dir, task);
  };
}

Evaluator make_ngspice_evaluator(EvaluatorOptions options, NgspiceBuiltinTask task) {
  return Evaluator(std::move(options), make_ngspice_session_factory(task));
}

}  // namespace cvn
