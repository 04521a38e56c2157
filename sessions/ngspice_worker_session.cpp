#include "sessions/ngspice_worker_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "engine/text_file.h"
#include "netlist/netlist_file.h"
#include "engine/workspace.h"
#include "sessions/process.h"
#include "workers/ngspice/protocol.h"
#include "workers/ngspice/shared_vectors.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
namespace protocol = worker_protocol;
using Clock = std::chrono::steady_clock;

// The folder of the slot in which the running case works; emptied before each case.
constexpr const char* kRunFolderName = "run";
constexpr std::size_t kLogHeadChars = 2000;
constexpr std::size_t kRecentOutputChars = 2000;
constexpr auto kGreetingLimit = 30s;
constexpr auto kQuitGrace = 1000ms;
// How long a worker whose pipe closed gets to finish dying, so that its exit
// status (137 after a SIGKILL) is known.
constexpr auto kDyingGrace = 200ms;
constexpr int kReplyPipeBytes = 1 << 20;
// A payload buffer beyond this size is given back once frames are much smaller.
constexpr std::size_t kKeptPayloadBytes = std::size_t{64} << 20;
// Payload bytes still to come beyond which they are read straight into the payload.
constexpr std::size_t kDirectReadBytes = 16384;
constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

// Moves a descriptor above the numbers the child gets (0 to 4), keeping it
// close-on-exec, so the dup2 onto 3 and 4 in the child cannot clobber it.
bool move_above_child_numbers(int& fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

std::string head_of(const std::string& text, std::size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit) + "...";
}

std::string tail_of(const std::string& text, std::size_t limit) {
  return text.size() <= limit ? text : "..." + text.substr(text.size() - limit);
}

// Writes to the worker's command pipe. A worker that died leaves a pipe
// without reader, and the SIGPIPE that writing raises would end a host that
// does not ignore it; the signal is blocked for this thread and a pending
// one taken back, so the write fails with EPIPE instead.
bool write_to_worker(int fd, const std::string& bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const bool written = protocol::write_all(fd, bytes.data(), bytes.size());
  const int saved_errno = errno;
  if (!written && saved_errno == EPIPE) {
    const timespec no_wait{0, 0};
    (void)::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
  return written;
}

// The plots of a RESULT; with region, the vectors' values are there, one
// after the other, in region_bytes (protocol.h).
bool read_plots(protocol::Reader& reader, const char* region, std::size_t region_bytes,
                std::vector<Plot>* plots) {
  std::size_t offset = 0;
  const std::uint32_t count = reader.u32();
  for (std::uint32_t p = 0; p < count && reader.ok(); ++p) {
    Plot plot;
    plot.name = reader.str();
    plot.title = reader.str();
    plot.scale = reader.str();
    plot.is_complex = reader.u8() != 0;
    const std::uint32_t vectors = reader.u32();
    for (std::uint32_t v = 0; v < vectors && reader.ok(); ++v) {
      Vector vector;
      vector.name = reader.str();
      vector.type = reader.str();
      vector.is_complex = reader.u8() != 0;
      if (region == nullptr) {
        vector.values = reader.doubles();
      } else {
        const std::uint64_t values = reader.u64();
        if (values > (region_bytes - offset) / sizeof(double)) return false;
        // Aligned: the mapping starts on a page, and every vector is whole doubles.
        const auto* first = reinterpret_cast<const double*>(region + offset);
        offset += static_cast<std::size_t>(values) * sizeof(double);
        vector.values.assign(first, first + values);
      }
      plot.vectors.push_back(std::move(vector));
    }
    plots->push_back(std::move(plot));
  }
  return reader.ok();
}

// An empty folder at path, whatever was there. Most cases write nothing, so
// a folder that is empty already is kept as it is.
bool make_empty_folder(const std::string& path, std::string* error) {
  std::error_code code;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, code)) &&
      std::filesystem::is_empty(path, code) && !code) {
    return true;
  }
  code.clear();
  std::filesystem::remove_all(path, code);
  if (!code) std::filesystem::create_directory(path, code);
  if (code) *error = "cannot prepare the case folder " + path + ": " + code.message();
  return !code;
}

}  // namespace

NgspiceWorkerSession::NgspiceWorkerSession(std::uint64_t worker_id, NgspiceWorkerOptions options,
                                           std::string work_dir)
    : worker_id_(worker_id),
      options_(std::move(options)),
      work_dir_(std::move(work_dir)),
      snapshots_(work_dir_) {}

NgspiceWorkerSession::~NgspiceWorkerSession() { stop(false); }

void NgspiceWorkerSession::start() {
  if (started_) return;
  netlist_path_ = process::absolute_path(options_.netlist_path);
  std::string text;
  if (netlist_path_.empty() || !read_netlist_file(netlist_path_, &text)) {
    throw std::runtime_error("cannot read the netlist: " + options_.netlist_path +
                             (netlist_path_.empty() ? std::string() : "; error=" + process::error_text(errno)));
  }
  parameters_ = read_netlist_file_parameters(netlist_path_, SimulatorKind::NGSPICE);

  std::string executable = options_.worker_executable;
  if (executable.empty()) {
    const char* from_environment = std::getenv("CORVANTIDE_NGSPICE_WORKER");
    if (from_environment != nullptr) executable = from_environment;
  }
  if (executable.empty()) {
    throw std::runtime_error(
        "the ngspice worker program is not known; set CORVANTIDE_NGSPICE_WORKER or "
        "worker_executable");
  }
  executable_ = process::absolute_path(executable);

  std::error_code error;
  std::filesystem::create_directories(work_dir_, error);
  if (work_dir_.empty() || !std::filesystem::is_directory(work_dir_, error)) {
    throw std::runtime_error("failed to create ngspice worker directory: " + work_dir_);
  }
  std::string reason;
  if (!start_worker(&reason)) throw std::runtime_error(reason);
  started_ = true;
}

bool NgspiceWorkerSession::start_worker(std::string* error) {
  int command[2] = {-1, -1};
  int reply[2] = {-1, -1};
  if (!process::make_pipe(command) || !process::make_pipe(reply) ||
      !move_above_child_numbers(command[0]) || !move_above_child_numbers(reply[1])) {
    *error = "failed to create the worker's pipes: " + process::error_text(errno);
    for (int& fd : command) process::close_fd(fd);
    for (int& fd : reply) process::close_fd(fd);
    return false;
  }
  // A larger reply pipe takes a large case's vectors in fewer turns of
  // writing and reading. Best effort: the default size works too.
  (void)::fcntl(reply[0], F_SETPIPE_SZ, kReplyPipeBytes);
  // A fresh region per worker: the memory a large case made it grow to goes with its worker.
  if (!shared_.create()) {
    *error = "failed to create the worker's vector memory: " + process::error_text(errno);
    for (int& fd : command) process::close_fd(fd);
    for (int& fd : reply) process::close_fd(fd);
    return false;
  }
  process::SpawnOptions spawn;
  spawn.argv = {executable_, netlist_path_};
  if (options_.keep_vectors) {
    spawn.argv.push_back("--vectors");
    spawn.argv.insert(spawn.argv.end(), options_.vector_names.begin(), options_.vector_names.end());
  }
  spawn.extra_fds = {{command[0], protocol::kCommandFd},
                     {reply[1], protocol::kReplyFd},
                     {shared_.fd(), protocol::kVectorFd}};
  const process::SpawnResult spawned = process::spawn(spawn);
  // The child's ends stay only in the child: a dead worker then reads as end of file.
  process::close_fd(command[0]);
  process::close_fd(reply[1]);
  if (spawned.pid < 0) {
    process::close_fd(command[1]);
    process::close_fd(reply[0]);
    *error = "failed to start the ngspice worker " + executable_ + ": " +
             process::error_text(spawned.error);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    pid_ = spawned.pid;
  }
  command_fd_ = command[1];
  reply_fd_ = reply[0];
  buffer_.clear();
  cases_on_worker_ = 0;

  std::uint32_t type = 0;
  const ReadStatus status = read_frame(Clock::now() + kGreetingLimit, &type);
  if (status != ReadStatus::FRAME || type != static_cast<std::uint32_t>(protocol::FrameType::HELLO)) {
    const int exit_code = end_worker(false, kDyingGrace);
    *error = "the ngspice worker did not start: " +
             std::string(status == ReadStatus::TIMEOUT ? "no greeting within 30 s"
                                                        : "exit_code=" + std::to_string(exit_code));
    return false;
  }
  protocol::Reader reader(payload_.data(), payload_.size());
  const bool ok = reader.u8() != 0;
  version_ = reader.str();
  const std::string refusal = reader.str();
  const std::uint32_t protocol_version = reader.u32();  // 0 from a worker that sends none
  if (protocol_version != protocol::kProtocolVersion) {
    (void)end_worker(false, kDyingGrace);
    *error = "the ngspice worker " + executable_ + " speaks protocol version " +
             std::to_string(protocol_version) + ", this host " +
             std::to_string(protocol::kProtocolVersion) +
             ": use the worker built with this host";
    return false;
  }
  if (!ok || !reader.ok()) {
    (void)end_worker(false, 0ms);
    *error = "the ngspice worker refused the netlist " + netlist_path_ + ": " + refusal;
    return false;
  }
  return true;
}

void NgspiceWorkerSession::PayloadBuffer::resize(std::size_t bytes) {
  // Kept from frame to frame: a large result then costs no fresh pages (and
  // no clearing) on every case. A buffer far larger than needed is given back.
  if (bytes > capacity_ || (capacity_ > kKeptPayloadBytes && bytes < capacity_ / 4)) {
    bytes_.reset();
    bytes_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(bytes, 1));
    capacity_ = std::max<std::size_t>(bytes, 1);
  }
  size_ = bytes;
}

NgspiceWorkerSession::ReadStatus NgspiceWorkerSession::read_frame(Clock::time_point deadline,
                                                                  std::uint32_t* type) {
  PayloadBuffer* payload = &payload_;
  // Bytes go from the pipe into buffer_ until a header is complete; the rest
  // of a large payload then goes straight into the payload buffer.
  bool have_header = false;
  protocol::Header header;
  std::size_t filled = 0;  // payload bytes in *payload
  for (;;) {
    if (!have_header && buffer_.size() >= protocol::kHeaderBytes) {
      if (!protocol::decode_header(buffer_.data(), &header)) return ReadStatus::CLOSED;
      have_header = true;
      *type = static_cast<std::uint32_t>(header.type);
      filled = std::min<std::size_t>(header.length, buffer_.size() - protocol::kHeaderBytes);
      payload->resize(header.length);
      if (filled > 0) buffer_.copy(payload->data(), filled, protocol::kHeaderBytes);
      buffer_.erase(0, protocol::kHeaderBytes + filled);
    }
    if (have_header && filled == header.length) return ReadStatus::FRAME;
    const auto now = Clock::now();
    if (now >= deadline) return ReadStatus::TIMEOUT;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd entry{reply_fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 3600000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::CLOSED;
    }
    if (ready == 0) continue;
    ssize_t got = 0;
    if (have_header && header.length - filled >= kDirectReadBytes) {
      got = ::read(reply_fd_, payload->data() + filled, header.length - filled);
      if (got > 0) filled += static_cast<std::size_t>(got);
    } else {
      char chunk[65536];
      got = ::read(reply_fd_, chunk, sizeof chunk);
      if (got > 0) {
        const auto bytes = static_cast<std::size_t>(got);
        std::size_t taken = 0;
        if (have_header) {
          taken = std::min(bytes, header.length - filled);
          std::memcpy(payload->data() + filled, chunk, taken);
          filled += taken;
        }
        buffer_.append(chunk + taken, bytes - taken);
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadStatus::CLOSED;
  }
}

bool NgspiceWorkerSession::worker_has_ended() const noexcept {
  pollfd entry{reply_fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

int NgspiceWorkerSession::end_worker(bool graceful, std::chrono::milliseconds grace) noexcept {
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    pid = pid_;
  }
  int exit_code = -1;
  if (pid > 0) {
    if (graceful && command_fd_ >= 0) {
      const std::string quit = protocol::Writer().frame(protocol::FrameType::QUIT);
      (void)write_to_worker(command_fd_, quit);
    }
    // Closing the command pipe also ends a worker that is not reading it.
    process::close_fd(command_fd_);
    const process::WaitResult waited = process::wait_until(pid, Clock::now() + grace);
    if (waited.state == process::WaitState::EXITED) {
      exit_code = process::exit_code_of(waited.status);
      ::kill(-pid, SIGKILL);  // whatever it left in its group
    }
    {
      // Once pid_ is cleared no interrupt() signals it; until it is reaped,
      // the pid cannot belong to anyone else.
      std::lock_guard lock(mutex_);
      pid_ = -1;
    }
    if (waited.state != process::WaitState::EXITED) process::kill_group(pid);
  }
  process::close_fd(command_fd_);
  process::close_fd(reply_fd_);
  buffer_.clear();
  return exit_code;
}

std::string NgspiceWorkerSession::run_frame(const Case& parameters, const std::string& run_dir) const {
  protocol::RunRequest request;
  request.case_number = static_cast<std::uint64_t>(cases_on_worker_);
  request.values.assign(parameters.begin(), parameters.end());
  request.run_dir = run_dir;
  request.write_rawfile = options_.write_rawfile;
  protocol::Writer run;
  protocol::encode(request, run);
  return run.frame(protocol::FrameType::RUN);
}

NgspiceWorkerSession::Limits NgspiceWorkerSession::limits_for(std::chrono::seconds timeout) const {
  Limits limits;
  limits.run = timeout.count() <= 0 ? std::chrono::seconds(60)
                                    : std::min<std::chrono::seconds>(timeout, kLongestLimit);
  limits.load = options_.load_timeout_seconds <= 0
                    ? std::chrono::seconds(600)
                    : std::min<std::chrono::seconds>(std::chrono::seconds(options_.load_timeout_seconds),
                                                     kLongestLimit);
  return limits;
}

NgspiceWorkerSession::Exchange NgspiceWorkerSession::exchange(const std::string& frame,
                                                              const Limits& limits) {
  Exchange done;
  {
    std::lock_guard lock(mutex_);
    case_running_ = true;
    interrupted_ = false;
  }
  auto deadline = Clock::now() + limits.run;
  // While the worker loads the circuit, the load's own limit runs; the
  // case's is held and goes on with what was left of it.
  Clock::duration case_time_left{};
  done.status = write_to_worker(command_fd_, frame) ? ReadStatus::FRAME : ReadStatus::CLOSED;
  while (done.status == ReadStatus::FRAME) {
    done.status = read_frame(deadline, &done.type);
    if (done.status != ReadStatus::FRAME) break;
    if (done.type == static_cast<std::uint32_t>(protocol::FrameType::LOAD)) {
      protocol::Reader mark(payload_.data(), payload_.size());
      const bool begins = mark.u8() != 0;
      if (begins && !done.loading) {
        case_time_left = deadline - Clock::now();
        deadline = Clock::now() + limits.load;
      } else if (!begins && done.loading) {
        deadline = Clock::now() + case_time_left;
      }
      done.loading = begins;
      continue;
    }
    if (done.type != static_cast<std::uint32_t>(protocol::FrameType::LOG)) break;
    protocol::Reader line(payload_.data(), payload_.size());
    done.log += line.str();
    done.log += '\n';
  }
  std::lock_guard lock(mutex_);
  case_running_ = false;
  done.interrupted = interrupted_;
  return done;
}

TaskResult NgspiceWorkerSession::read_result(const std::string& log, const std::string& run_dir,
                                             CaseOutput* output) {
  ++cases_on_worker_;
  protocol::Reader reader(payload_.data(), payload_.size());
  protocol::ResultHead head;
  bool complete = protocol::decode(reader, &head);
  const char* region = complete && head.in_region
                           ? shared_.readable(static_cast<std::size_t>(head.region_bytes))
                           : nullptr;
  std::vector<Plot> plots;
  protocol::MissingMeasures missing;
  complete = complete && (!head.in_region || region != nullptr) &&
             read_plots(reader, region, static_cast<std::size_t>(head.region_bytes), &plots) &&
             protocol::decode(reader, &missing);
  if (!complete) {
    (void)end_worker(false, 0ms);
    return TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                               "ngspice worker sent a malformed result", 0);
  }
  last_timing_.load_seconds = 1e-9 * static_cast<double>(head.load_ns);
  last_timing_.run_seconds = 1e-9 * static_cast<double>(head.run_ns);
  last_timing_.load_cpu_seconds = 1e-9 * static_cast<double>(head.load_cpu_ns);
  last_timing_.run_cpu_seconds = 1e-9 * static_cast<double>(head.run_cpu_ns);
  last_timing_.read_seconds = 1e-9 * static_cast<double>(head.read_ns);
  last_timing_.previous_cleanup_seconds = 1e-9 * static_cast<double>(head.previous_cleanup_ns);
  if (head.outcome != protocol::Outcome::OK) {
    // After its controlled exit the library is unusable; the worker ends
    // itself, and the next case gets a fresh one.
    if (head.outcome == protocol::Outcome::UNUSABLE) (void)end_worker(false, kDyingGrace);
    return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_,
                               "ngspice reported an error: " + head.message +
                                   "; log=" + head_of(log, kLogHeadChars),
                               0);
  }
  std::string result_dir = work_dir_;
  if (options_.write_rawfile) {
    std::string snapshot;
    std::string error;
    // The case's whole folder becomes its snapshot: its rawfile and
    // whatever its testbench wrote.
    std::error_code code;
    if (!snapshots_.create(&snapshot, &error) ||
        (std::filesystem::rename(run_dir, snapshot, code), static_cast<bool>(code))) {
      if (code) error = code.message();
      return TaskResult::failure(TaskStatus::SIMULATION_FAILED, work_dir_,
                                 "failed to snapshot the case's rawfile: " + error, 0);
    }
    result_dir = snapshot;
  }
  output->data.plots = std::move(plots);
  for (auto& [name, reason] : missing) {
    output->data.missing_measures.push_back(MissingMeasure{std::move(name), std::move(reason)});
  }
  return TaskResult::success(result_dir, "worker_pid=" + std::to_string(worker_pid()) +
                                             ";cases_on_worker=" + std::to_string(cases_on_worker_));
}

CaseOutput NgspiceWorkerSession::run_with_output(const Case& parameters,
                                                 std::chrono::seconds timeout) {
  const auto started_at = Clock::now();
  CaseOutput output;
  auto finish = [&](TaskResult result) {
    output.result = std::move(result);
    output.elapsed_seconds = std::chrono::duration<double>(Clock::now() - started_at).count();
    return std::move(output);
  };
  if (!started_) {
    try {
      start();
    } catch (const std::exception& e) {
      return finish(TaskResult::failure(TaskStatus::STARTUP_FAILED, work_dir_, e.what(), 0));
    }
  }
  try {
    check_case_parameters(parameters, parameters_);
  } catch (const std::invalid_argument& e) {
    return finish(TaskResult::failure(TaskStatus::EXCEPTION, work_dir_, e.what(), 0));
  }
  if (options_.recycle_after_cases > 0 && cases_on_worker_ >= options_.recycle_after_cases) {
    (void)end_worker(true, kQuitGrace);
  }
  const std::string run_dir = join_path(work_dir_, kRunFolderName);
  const std::string frame = run_frame(parameters, run_dir);
  const Limits limits = limits_for(timeout);
  const std::int32_t attempts = std::max<std::int32_t>(0, options_.restart_attempts) + 1;
  last_timing_ = NgspiceWorkerTiming{};
  for (std::int32_t attempt = 0; attempt < attempts; ++attempt) {
    std::string error;
    if (!make_empty_folder(run_dir, &error)) {
      return finish(TaskResult::failure(TaskStatus::EXCEPTION, work_dir_, error, 0));
    }
    // Between cases a worker sends nothing; a readable reply pipe means it
    // ended after its last result (the library gave up while cleaning up).
    // That costs this case nothing: it runs on a fresh worker.
    if (pid_ > 0 && worker_has_ended()) (void)end_worker(false, kDyingGrace);
    if (pid_ <= 0 && !start_worker(&error)) {
      return finish(TaskResult::failure(TaskStatus::STARTUP_FAILED, work_dir_, error, 0));
    }
    const Exchange done = exchange(frame, limits);
    output.data.log = done.log;
    if (done.status == ReadStatus::TIMEOUT) {
      (void)end_worker(false, 0ms);
      return finish(TaskResult::failure(
          TaskStatus::TIMEOUT, work_dir_,
          done.loading ? "ngspice worker timed out loading the circuit: the load's own limit of " +
                             std::to_string(limits.load.count()) + " s ran out"
                       : "ngspice worker timed out after " + std::to_string(limits.run.count()) +
                             " s, the case's limit (its loads not included)",
          0));
    }
    if (done.status == ReadStatus::CLOSED ||
        done.type != static_cast<std::uint32_t>(protocol::FrameType::RESULT)) {
      const int exit_code = end_worker(false, kDyingGrace);
      if (done.interrupted) {
        return finish(TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                                          "interrupted: the ngspice worker was stopped", exit_code));
      }
      if (attempt + 1 < attempts) continue;
      return finish(TaskResult::failure(
          TaskStatus::TRANSPORT_FAILURE, work_dir_,
          "ngspice worker died: exit_code=" + std::to_string(exit_code) +
              "; recent_output=" + tail_of(done.log, kRecentOutputChars),
          exit_code));
    }
    return finish(read_result(done.log, run_dir, &output));
  }
  return finish(TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                                    "ngspice worker died", 0));
}

void NgspiceWorkerSession::stop(bool graceful) noexcept {
  (void)end_worker(graceful, graceful ? kQuitGrace : 0ms);
  started_ = false;
}

void NgspiceWorkerSession::interrupt() noexcept {
  std::lock_guard lock(mutex_);
  if (!case_running_ || pid_ <= 0) return;
  interrupted_ = true;
  // Only signalled, never reaped here: the thread running the case reaps it.
  ::kill(-pid_, SIGKILL);
}

std::string NgspiceWorkerSession::simulator_version() const { return version_; }

pid_t NgspiceWorkerSession::worker_pid() const noexcept {
  std::lock_guard lock(mutex_);
  return pid_;
}

SessionFactory make_ngspice_worker_session_factory(NgspiceWorkerOptions options) {
  return [options](std::uint64_t worker_id, const EvaluatorOptions& evaluator_options,
                   const std::string& work_dir) -> std::unique_ptr<SimulatorSession> {
    NgspiceWorkerOptions slot_options = options;
    if (slot_options.netlist_path.empty()) slot_options.netlist_path = evaluator_options.netlist_path;
    return std::make_unique<NgspiceWorkerSession>(worker_id, std::move(slot_options), work_dir);
  };
}

}  // namespace cvn
