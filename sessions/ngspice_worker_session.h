#pragma once

// The ngspice backend for a user's own netlist: one long-lived worker
// process per slot (corvantide-ngspice-worker, linking the ngspice shared
// library), which runs case after case, each with its own .param values,
// and returns every plot's vectors over a pipe protocol
// (workers/ngspice/protocol.h). The worker runs in the netlist's folder, so
// .include and .lib resolve as for ngspice -b run there, and the same init
// files apply: the system spinit, and a .spiceinit in that folder (or else
// in the home directory).
//
// Failures: an error line from ngspice, a missing plot or the library's
// controlled exit give SIMULATION_FAILED with ngspice's lines (after a
// controlled exit the slot starts a fresh worker for the next case); the
// time limit gives TIMEOUT (the worker's process group is killed and
// reaped); a worker that dies gives TRANSPORT_FAILURE with its last output,
// after up to restart_attempts retries on fresh workers. A worker is also
// replaced, between cases and unseen by the caller, after
// recycle_after_cases cases, which keeps its memory bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/case_output_session.h"
#include "engine/interruptible.h"
#include "engine/simulator_session.h"
#include "engine/case_snapshot.h"
#include "netlist/netlist_parameters.h"
#include "workers/ngspice/shared_vectors.h"

namespace cvn {

struct NgspiceWorkerOptions {
  std::string netlist_path;       // the user's netlist; .include/.lib resolve from its folder
  std::string worker_executable;  // empty: $CORVANTIDE_NGSPICE_WORKER, else start() fails
  bool write_rawfile = false;     // write each case's vectors as binary rawfile into cases/<n>
  std::int32_t restart_attempts = 1;         // retries on a fresh worker after it died
  std::int64_t recycle_after_cases = 20000;  // fresh worker between cases after this many
  // The limit of one load of the circuit (the netlist and its libraries,
  // seconds); a case's own limit does not include its loads. 0: 600 s.
  std::int64_t load_timeout_seconds = 600;
  // With keep_vectors, a case returns only the vectors named here (ngspice's
  // names, "v(x)" for "x", any case), each plot's scale when one of them is
  // kept, and every one-point vector; without, every vector.
  bool keep_vectors = false;
  std::vector<std::string> vector_names;
};

// Where the last case's time went inside the worker, as the worker measured
// it; zeros when the case did not reach the worker or it sent no result.
struct NgspiceWorkerTiming {
  double load_seconds = 0;  // ngspice reading the circuit (ngSpice_Circ)
  double run_seconds = 0;   // ngspice running the analyses ("run")
  double load_cpu_seconds = 0;  // the same two as CPU time of the worker's thread
  double run_cpu_seconds = 0;
  double read_seconds = 0;  // .meas commands, finding the vectors, writing a rawfile
  // Removing the case before's plots and circuit, which the worker does after
  // sending that case's result; 0 for a worker's first case.
  double previous_cleanup_seconds = 0;
};

class NgspiceWorkerSession final : public CaseOutputSession, public Interruptible {
 public:
  // Touches neither the file system nor processes.
  NgspiceWorkerSession(std::uint64_t worker_id, NgspiceWorkerOptions options,
                       std::string work_dir);
  ~NgspiceWorkerSession() override;

  // Reads the netlist's parameters, creates work_dir, starts a worker and
  // waits for its greeting. Idempotent while started. Throws
  // std::runtime_error with the reason when any of it fails.
  void start() override;
  // Runs one case (starting the session first when needed). A timeout of 0
  // or less means 60 seconds. A case naming an undeclared parameter or a
  // non-finite value is an EXCEPTION result with check_case_parameters'
  // message, and nothing runs. On success, work_dir is the case's cases/<n>
  // folder (holding case.raw) when write_rawfile is set, else the slot's
  // folder; detail is "worker_pid=<pid>;cases_on_worker=<n>".
  [[nodiscard]] CaseOutput run_with_output(const Case& parameters,
                                           std::chrono::seconds timeout) override;
  // Ends the worker (graceful: asks it to quit first); always reaps it.
  void stop(bool graceful) noexcept override;
  // Kills the running case's worker; that case returns TRANSPORT_FAILURE
  // with a message beginning "interrupted". Idle: nothing happens.
  void interrupt() noexcept override;

  [[nodiscard]] std::uint64_t worker_id() const noexcept override { return worker_id_; }
  [[nodiscard]] const std::string& work_dir() const noexcept override { return work_dir_; }
  // The library version the worker runs ("ngspice-39"); empty before start().
  [[nodiscard]] std::string simulator_version() const;
  // The netlist's declared parameters; empty before start().
  [[nodiscard]] const std::vector<NetlistParameter>& parameters() const noexcept {
    return parameters_;
  }
  // The current worker's pid, -1 when none runs (for tests and benchmarks).
  [[nodiscard]] pid_t worker_pid() const noexcept;
  // The last case's time inside the worker (for benchmarks).
  [[nodiscard]] const NgspiceWorkerTiming& last_case_timing() const noexcept {
    return last_timing_;
  }

 private:
  enum class ReadStatus { FRAME, TIMEOUT, CLOSED };

  [[nodiscard]] bool start_worker(std::string* error);
  [[nodiscard]] bool worker_has_ended() const noexcept;
  // Ends the current worker, if any: QUIT first when graceful, then up to
  // grace for it to end, then a kill of its group; always reaped. Returns
  // its exit code, -1 when it had to be killed or none ran.
  int end_worker(bool graceful, std::chrono::milliseconds grace) noexcept;
  // Reads the next frame's type into *type and its payload into payload_.
  [[nodiscard]] ReadStatus read_frame(std::chrono::steady_clock::time_point deadline,
                                      std::uint32_t* type);

  // The limits of one case: its own, and that of a load it needs.
  struct Limits {
    std::chrono::seconds run;
    std::chrono::seconds load;
  };
  // What the frames a worker sent for one case came to.
  struct Exchange {
    ReadStatus status = ReadStatus::CLOSED;
    std::uint32_t type = 0;  // of the last frame read
    bool loading = false;    // it ended inside a load
    bool interrupted = false;
    std::string log;         // the case's output lines
  };
  // The steps of run_with_output.
  [[nodiscard]] std::string run_frame(const Case& parameters, const std::string& run_dir) const;
  [[nodiscard]] Limits limits_for(std::chrono::seconds timeout) const;
  // Sends the RUN frame and reads the case's LOAD and LOG frames up to its
  // RESULT (left in payload_), or up to the limit that ran out.
  [[nodiscard]] Exchange exchange(const std::string& frame, const Limits& limits);
  // The case's result from the RESULT frame in payload_, its plots into output.
  [[nodiscard]] TaskResult read_result(const std::string& log, const std::string& run_dir,
                                       CaseOutput* output);

  // Bytes of the last frame's payload, uninitialised when resized.
  class PayloadBuffer {
   public:
    void resize(std::size_t bytes);
    [[nodiscard]] char* data() noexcept { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

   private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
  };

  std::uint64_t worker_id_;
  NgspiceWorkerOptions options_;
  std::string work_dir_;
  std::string netlist_path_;  // absolute
  std::string executable_;    // absolute
  std::vector<NetlistParameter> parameters_;
  std::string version_;
  bool started_ = false;
  CaseSnapshots snapshots_;

  // The worker; pid_ and case_running_ are shared with interrupt().
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  bool case_running_ = false;
  bool interrupted_ = false;
  int command_fd_ = -1;
  int reply_fd_ = -1;
  std::string buffer_;  // reply bytes read but not yet taken
  PayloadBuffer payload_;
  // Where the current worker puts a result's values (made anew for each worker).
  worker_protocol::SharedVectors shared_;
  std::int64_t cases_on_worker_ = 0;
  NgspiceWorkerTiming last_timing_;
};

// A factory that makes (does not start) an NgspiceWorkerSession for each slot.
[[nodiscard]] SessionFactory make_ngspice_worker_session_factory(NgspiceWorkerOptions options);

}  // namespace cvn
