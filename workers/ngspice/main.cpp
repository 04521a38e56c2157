// corvantide-ngspice-worker: runs the cases of one worker slot on one
// long-lived ngspice shared library. The host starts it with its command
// pipe on descriptor 3 and its reply pipe on descriptor 4 (protocol.h);
// standard input is /dev/null, since the library may prompt on it, and
// standard output and error belong to the library.
//
//   corvantide-ngspice-worker <netlist path> [--vectors <name>...]
//
// The worker starts in the netlist's folder: the library reads its system
// init file (spinit) when it initialises, as ngspice -b does, and a
// .spiceinit from the working directory at that time, i.e. the netlist's
// folder, and otherwise from the home directory. Each case then runs in the
// folder the host names for it, so that the files a testbench writes land
// there; the deck's relative .include and .lib paths are made absolute
// (netlist/case_deck.h), so they resolve from the netlist's folder as for
// ngspice -b run there.
//
// A deck without a control section is loaded once and re-sourced for each
// case (netlist/case_resource.h). CORVANTIDE_NGSPICE_RELOAD=1 in the
// environment loads it afresh for every case instead, as the worker did
// before; the benchmarks compare the two.

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netlist/netlist_file.h"
#include "netlist/case_choices.h"
#include "netlist/case_deck.h"
#include "netlist/ngspice_input_files.h"
#include "netlist/case_resource.h"
#include "workers/ngspice/ngspice_library.h"
#include "workers/ngspice/protocol.h"
#include "workers/ngspice/shared_vectors.h"
#include "workers/ngspice/vector_selection.h"

namespace {

using cvn::CaseDeck;
using cvn::worker::MeasureOutput;
using cvn::worker::VectorSelection;
using cvn::worker::VectorView;
using cvn::worker::NgspiceLibrary;
using cvn::worker::PlotView;
namespace protocol = cvn::worker_protocol;
using Clock = std::chrono::steady_clock;

// How long output lines may wait in the worker while a case runs on.
constexpr int kLogFlushMilliseconds = 50;

// Everything the worker writes to its reply pipe goes through here, under
// one lock. The library's output lines of a running case are held back and
// sent together, in front of the case's result, or by the watcher thread
// once they have waited kLogFlushMilliseconds: a short case then costs one
// write, and a worker that dies in a long case has sent all of its output
// but the last moments.
class Replies {
 public:
  void set_logging(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
  }
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!logging_) return;  // the banner printed at start-up, cleaning up: no case's log
    line_payload_.clear();
    line_payload_.str(text);
    pending_ += line_payload_.frame(protocol::FrameType::LOG);
  }
  // Sends the lines held back (the watcher, every kLogFlushMilliseconds).
  void flush() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    write_or_exit(protocol::Writer(), nullptr);
  }
  // Sends the held-back lines, then the frame.
  void send(protocol::FrameType type, const protocol::Writer& payload) {
    std::lock_guard lock(mutex_);
    write_or_exit(payload, &type);
  }

 private:
  void write_or_exit(const protocol::Writer& payload, const protocol::FrameType* type) {
    const bool written =
        type == nullptr
            ? protocol::write_all(protocol::kReplyFd, pending_.data(), pending_.size())
            : payload.write_frame(protocol::kReplyFd, *type, pending_);
    // A host that stopped reading is gone: nothing is left to do.
    if (!written) ::_exit(0);
    pending_.clear();
  }

  std::mutex mutex_;
  bool logging_ = false;
  std::string pending_;  // encoded LOG frames
  protocol::Writer line_payload_;
};

Replies& replies() {
  static Replies instance;
  return instance;
}

// Exits when the host is gone, and sends held-back output lines. The host
// holds the only write end of the command pipe (close-on-exec, so no other
// child inherits it); when the host dies, poll reports POLLHUP even while the
// main thread is deep inside a long simulation. A parent-death signal would
// not do: it follows the thread that started the worker, and hosts start
// sessions on short-lived threads.
void watch_host() {
  for (;;) {
    pollfd entry{protocol::kCommandFd, 0, 0};
    const int ready = ::poll(&entry, 1, kLogFlushMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ::_exit(0);
    if (ready == 0) replies().flush();
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join_lines(const std::vector<std::string>& lines, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
    if (!text.empty()) text += " | ";
    text += lines[i];
  }
  return text;
}

std::uint64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t nanoseconds_since(Clock::time_point begin) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
}

struct CaseReply {
  protocol::Outcome outcome = protocol::Outcome::OK;
  std::string message;
  std::uint64_t load_ns = 0;  // ngSpice_Circ (a control section runs in it)
  std::uint64_t run_ns = 0;   // the netlist's analyses ("run")
  std::uint64_t load_cpu_ns = 0;  // the same two as CPU time of the worker's main thread
  std::uint64_t run_cpu_ns = 0;
  std::uint64_t read_ns = 0;  // finding the plots, writing a rawfile
  std::uint64_t previous_cleanup_ns = 0;  // clean_up() after the case before
  std::vector<PlotView> plots;  // point into the library: valid until the next command
  std::vector<double> measure_values;  // the values the measure plot's vectors point to
  std::map<std::string, std::string> missing_measures;  // name -> ngspice's reason
};

// The name of the plot that holds a case's .meas results, one point each.
constexpr const char* kMeasurePlotName = "meas";
// The rawfile a case writes when its files are kept, in its own folder.
constexpr const char* kRawfileName = "case.raw";

CaseReply failed(std::string message) {
  CaseReply reply;
  reply.outcome = protocol::Outcome::FAILED;
  reply.message = std::move(message);
  return reply;
}

// The circuit a case of a re-sourced deck left in the library for the next
// one (netlist/case_resource.h).
struct LoadedCircuit {
  bool reload_every_case = false;  // CORVANTIDE_NGSPICE_RELOAD=1
  bool present = false;
  cvn::CaseChoices choices;  // what it was loaded with (resource_load_choices)
};

// Runs one case as `ngspice -b` runs the netlist: ngspice loads the deck and
// runs its control section; then, unless that section quit, the netlist's
// analyses run when batch mode would run them (always without a control
// section, as with -r; after one only when the netlist has .print, .plot,
// .four or .meas lines). A deck that allows it is loaded once and re-sourced
// for each case with the case's seed and values, which gives the numbers of a
// fresh load without reading the deck's files again.
CaseReply run_case(const CaseDeck& deck, const std::map<std::string, double>& values,
                   const std::string& run_dir, bool write_rawfile, LoadedCircuit& circuit) {
  NgspiceLibrary::begin_case();
  cvn::CaseChoices choices;
  std::vector<std::string> lines;
  std::vector<cvn::DeckLineOrigin> origins;                // of lines, for ngspice's "line N"
  std::optional<std::vector<std::string>> resource;        // from the loaded circuit
  std::optional<std::vector<std::string>> after_load;      // from a fresh load
  try {
    choices = cvn::split_case_choices(values);
    if (!circuit.reload_every_case && cvn::deck_allows_resource(deck)) {
      after_load = cvn::resource_commands(cvn::resource_load_choices(choices), choices);
    }
    const bool resourced = after_load.has_value();
    if (resourced && circuit.present) resource = cvn::resource_commands(circuit.choices, choices);
    if (!resource) {
      lines = deck.lines_for(resourced ? cvn::resource_load_choices(choices) : choices, &origins);
    }
  } catch (const std::invalid_argument& error) {
    return failed(error.what());
  }
  // Each case runs in its own folder, so that the files a testbench writes
  // land there; the path never passes through ngspice's command line.
  if (!run_dir.empty() && ::chdir(run_dir.c_str()) != 0) {
    return failed("cannot enter the case's folder " + run_dir + ": " + std::strerror(errno));
  }
  CaseReply reply;
  auto phase_begin = Clock::now();
  std::uint64_t cpu_begin = thread_cpu_ns();
  bool loaded = true;
  if (!resource) {
    // Another circuit of the deck is replaced: its choices differ.
    if (circuit.present) NgspiceLibrary::command("remcirc");
    circuit.present = false;
    loaded = NgspiceLibrary::load_circuit(lines);
    if (after_load && loaded && NgspiceLibrary::error_lines().empty() && !NgspiceLibrary::exited()) {
      circuit.present = true;
      circuit.choices = cvn::resource_load_choices(choices);
      resource = std::move(after_load);
    }
  }
  if (resource) {
    for (const std::string& command : *resource) {
      if (!NgspiceLibrary::error_lines().empty() || NgspiceLibrary::exited()) break;
      NgspiceLibrary::command(command);
    }
  }
  reply.load_ns = nanoseconds_since(phase_begin);
  reply.load_cpu_ns = thread_cpu_ns() - cpu_begin;
  phase_begin = Clock::now();
  cpu_begin = thread_cpu_ns();
  const bool batch_runs = !deck.has_control() || deck.has_dot_outputs();
  if (loaded && NgspiceLibrary::error_lines().empty() && !NgspiceLibrary::quit_requested() &&
      !NgspiceLibrary::exited() && batch_runs && deck.analysis_count() > 0) {
    NgspiceLibrary::command("run");
  }
  NgspiceLibrary::end_case_output();
  reply.run_ns = nanoseconds_since(phase_begin);
  reply.run_cpu_ns = thread_cpu_ns() - cpu_begin;
  phase_begin = Clock::now();

  // Only a circuit whose case went well is built anew for the next one.
  if (!NgspiceLibrary::error_lines().empty() || NgspiceLibrary::exited()) circuit.present = false;
  if (NgspiceLibrary::exited()) {
    reply.outcome = protocol::Outcome::UNUSABLE;
    reply.message = "ngspice cannot continue: " + join_lines(NgspiceLibrary::error_lines(), 4);
    return reply;  // the library must not be used any more, not even to clean up
  }
  if (!loaded || !NgspiceLibrary::error_lines().empty()) {
    reply.outcome = protocol::Outcome::FAILED;
    reply.message = NgspiceLibrary::error_lines().empty()
                        ? std::string("ngspice refused the circuit")
                        : cvn::name_user_lines(join_lines(NgspiceLibrary::error_lines(), 4), origins,
                                               deck.netlist_path());
    return reply;
  }
  NgspiceLibrary::watch_errors(false);
  if (write_rawfile) {
    std::string command = std::string("write ") + kRawfileName;
    for (const std::string& plot : NgspiceLibrary::plot_names()) {
      if (plot != "const") command += " " + plot + ".all";
    }
    NgspiceLibrary::command(command);
  }
  NgspiceLibrary::watch_errors(true);
  // Read last: the views point into the library, and no command may run
  // between here and sending them.
  reply.plots = NgspiceLibrary::read_plots();
  std::size_t complete = 0;
  for (const PlotView& plot : reply.plots) {
    if (!plot.vectors.empty()) ++complete;
  }
  if (!deck.has_control() && complete < deck.analysis_count()) {
    reply.outcome = protocol::Outcome::FAILED;
    reply.message = "ngspice produced " + std::to_string(complete) + " plots with vectors for " +
                    std::to_string(deck.analysis_count()) + " analyses";
    reply.plots.clear();
  } else if (write_rawfile) {
    struct stat info {};
    if (::stat(kRawfileName, &info) != 0) {
      reply.outcome = protocol::Outcome::FAILED;
      reply.message = std::string("ngspice did not write the rawfile ") + kRawfileName;
      reply.plots.clear();
    }
  }
  if (reply.outcome == protocol::Outcome::OK) {
    const MeasureOutput& measures = NgspiceLibrary::measures();
    if (!measures.values().empty()) {
      reply.measure_values.reserve(measures.values().size());
      PlotView plot;
      plot.name = kMeasurePlotName;
      for (const auto& [name, value] : measures.values()) {
        reply.measure_values.push_back(value);
        plot.vectors.push_back(VectorView{name, "notype", false, nullptr, 1});
      }
      for (std::size_t i = 0; i < plot.vectors.size(); ++i) {
        plot.vectors[i].values = &reply.measure_values[i];
      }
      reply.plots.push_back(std::move(plot));
    }
    reply.missing_measures = measures.missing();
  }
  reply.read_ns = nanoseconds_since(phase_begin);
  return reply;
}

// A case keeps only its own plots, and the library only what the next case
// needs (the circuit of a re-sourced deck): without both, memory and time per
// case grow with every case. Runs after the result is sent, while the host
// takes it in.
void clean_up(LoadedCircuit& circuit) {
  NgspiceLibrary::watch_errors(false);
  NgspiceLibrary::command("destroy all");
  if (!circuit.present) NgspiceLibrary::command("remcirc");
}

// The vectors' values go from the library's buffers into the shared region
// (or, when it cannot hold them, straight into the pipe).
void send_result(const CaseReply& reply, const VectorSelection& selection,
                 protocol::SharedVectors& shared) {
  std::vector<std::vector<const VectorView*>> kept;
  kept.reserve(reply.plots.size());
  std::size_t bytes = 0;
  for (const PlotView& plot : reply.plots) {
    kept.push_back(selection.kept(plot));
    for (const VectorView* vector : kept.back()) bytes += vector->value_count * sizeof(double);
  }
  char* region = bytes > 0 ? shared.writable(bytes) : nullptr;
  protocol::Writer payload;
  payload.u8(static_cast<std::uint8_t>(reply.outcome));
  payload.str(reply.message);
  payload.u64(reply.load_ns);
  payload.u64(reply.run_ns);
  payload.u64(reply.load_cpu_ns);
  payload.u64(reply.run_cpu_ns);
  payload.u64(reply.read_ns);
  payload.u64(reply.previous_cleanup_ns);
  payload.u8(region != nullptr ? 1 : 0);
  payload.u64(region != nullptr ? bytes : 0);
  payload.u32(static_cast<std::uint32_t>(reply.plots.size()));
  std::size_t offset = 0;
  for (std::size_t p = 0; p < reply.plots.size(); ++p) {
    const PlotView& plot = reply.plots[p];
    payload.str(plot.name);
    payload.str(plot.title);
    payload.str(plot.scale);
    payload.u8(plot.is_complex ? 1 : 0);
    payload.u32(static_cast<std::uint32_t>(kept[p].size()));
    for (const VectorView* vector : kept[p]) {
      payload.str(vector->name);
      payload.str(vector->type);
      payload.u8(vector->is_complex ? 1 : 0);
      if (region != nullptr) {
        payload.u64(vector->value_count);
        const std::size_t size = vector->value_count * sizeof(double);
        if (size > 0) std::memcpy(region + offset, vector->values, size);
        offset += size;
      } else {
        payload.doubles_in_place(vector->values, vector->value_count);
      }
    }
  }
  payload.u32(static_cast<std::uint32_t>(reply.missing_measures.size()));
  for (const auto& [name, reason] : reply.missing_measures) {
    payload.str(name);
    payload.str(reason);
  }
  replies().set_logging(false);
  replies().send(protocol::FrameType::RESULT, payload);
}

void send_hello(bool ok, const std::string& error) {
  protocol::Writer payload;
  payload.u8(ok ? 1 : 0);
  payload.str(NgspiceLibrary::version());
  payload.str(error);
  payload.u32(protocol::kProtocolVersion);
  replies().send(protocol::FrameType::HELLO, payload);
}

}  // namespace

int main(int argc, char** argv) {
  // The library's OpenMP threads (BSIM4's load loop) would spin between
  // parallel regions, each on a core of its own, for no gain on one case;
  // the OpenMP runtime reads its policy from the environment as it loads,
  // before main, hence one exec more when it is unset. A policy the user
  // set stays.
  if (::getenv("OMP_WAIT_POLICY") == nullptr) {
    ::setenv("OMP_WAIT_POLICY", "passive", 1);
    // The program's own path rather than /proc/self/exe, so that the process
    // keeps its name (ps, pgrep -x corvantide-ngspice-worker).
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      self[length] = '\0';
      ::execv(self, argv);
    }
    // Not fatal: the worker runs on, with spinning threads.
  }
  // One malloc arena: with the host watcher's thread glibc gives the
  // threads arenas of their own, and libngspice parses a large deck
  // markedly slower then. MALLOC_ARENA_MAX, when set, is glibc's to apply.
  if (::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
  // Writes to a vanished host fail with EPIPE instead of killing silently.
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(protocol::kCommandFd, F_GETFD) < 0 || ::fcntl(protocol::kReplyFd, F_GETFD) < 0) {
    std::fprintf(stderr, "corvantide-ngspice-worker: started without its pipes on fds 3 and 4\n");
    return 2;
  }
  std::thread(watch_host).detach();
  VectorSelection selection;
  if (argc < 2 || (argc > 2 && std::strcmp(argv[2], "--vectors") != 0)) {
    send_hello(false, "usage: corvantide-ngspice-worker <netlist path> [--vectors <name>...]");
    return 2;
  }
  if (argc > 2) selection.keep_only(std::vector<std::string>(argv + 3, argv + argc));
  // Started without the region (by hand, say), the values go through the pipe.
  protocol::SharedVectors shared;
  (void)shared.attach(protocol::kVectorFd);
  const std::string netlist_path = argv[1];
  std::string text;
  if (!cvn::read_netlist_file(netlist_path, &text)) {
    send_hello(false, "cannot read the netlist " + netlist_path + ": " + std::strerror(errno));
    return 2;
  }
  const std::string netlist_folder = folder_of(netlist_path);
  const CaseDeck deck(text, netlist_path);
  if (::chdir(netlist_folder.c_str()) != 0) {
    send_hello(false, "cannot enter the netlist's folder: " + std::string(std::strerror(errno)));
    return 2;
  }

  // Files beside the netlist are found from each case's own folder (netlist/ngspice_input_files.h).
  const cvn::NgspiceInputSettings input = cvn::ngspice_input_settings(netlist_path);
  ::setenv("NGSPICE_INPUT_DIR", input.input_folder.c_str(), 1);
  std::string error;
  const bool initialised =
      NgspiceLibrary::initialise([](const std::string& line) { replies().line(line); }, &error);
  for (const std::string& command : input.commands) NgspiceLibrary::command(command);
  NgspiceLibrary::command("set filetype=binary");
  NgspiceLibrary::command("set norefvalue");
  NgspiceLibrary::command(cvn::kDeckQuitAlias);
  send_hello(initialised, error);
  if (!initialised) return 2;

  char header_bytes[protocol::kHeaderBytes];
  std::string payload;
  std::uint64_t cleanup_ns = 0;
  LoadedCircuit circuit;
  const char* reload = ::getenv("CORVANTIDE_NGSPICE_RELOAD");
  circuit.reload_every_case = reload != nullptr && std::strcmp(reload, "1") == 0;
  for (;;) {
    if (!protocol::read_exact(protocol::kCommandFd, header_bytes, sizeof header_bytes)) return 0;
    protocol::Header header;
    if (!protocol::decode_header(header_bytes, &header)) return 3;
    payload.resize(header.length);
    if (!protocol::read_exact(protocol::kCommandFd, payload.data(), payload.size())) return 0;
    if (header.type == protocol::FrameType::QUIT) return 0;
    if (header.type != protocol::FrameType::RUN) return 3;

    protocol::Reader reader(payload);
    (void)reader.u64();  // the case number, for the host's bookkeeping
    std::map<std::string, double> values;
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
      std::string name = reader.str();
      values[cvn::lower_ascii(std::move(name))] = reader.f64();
    }
    const std::string run_dir = reader.str();
    const bool write_rawfile = reader.u8() != 0;
    if (!reader.ok()) return 3;

    replies().set_logging(true);
    CaseReply reply = run_case(deck, values, run_dir, write_rawfile, circuit);
    if (reply.outcome != protocol::Outcome::OK) circuit.present = false;
    reply.previous_cleanup_ns = cleanup_ns;
    send_result(reply, selection, shared);
    if (reply.outcome == protocol::Outcome::UNUSABLE) return 0;
    const auto cleanup_begin = Clock::now();
    clean_up(circuit);
    cleanup_ns = nanoseconds_since(cleanup_begin);
    // The library gave up while cleaning up: end, and the host, finding the
    // pipe closed before its next case, starts a fresh worker for it.
    if (NgspiceLibrary::exited()) return 0;
  }
}
