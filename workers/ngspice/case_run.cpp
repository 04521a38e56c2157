#include "workers/ngspice/case_run.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "workers/ngspice/ngspice_library.h"
#include "workers/ngspice/replies.h"
#include "workers/ngspice/section_libraries.h"

namespace cvn::worker {
namespace {

namespace protocol = cvn::worker_protocol;
using Clock = std::chrono::steady_clock;
using Watch = NgspiceLibrary::ErrorWatch;

// The name of the plot that holds a case's .meas results, one point each.
constexpr const char* kMeasurePlotName = "meas";
// The rawfile a case writes when its files are kept, in its own folder.
constexpr const char* kRawfileName = "case.raw";

std::uint64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t nanoseconds_since(Clock::time_point begin) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
}

std::string join_lines(const std::vector<std::string>& lines, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
    if (!text.empty()) text += " | ";
    text += lines[i];
  }
  return text;
}

// The RESULT head (outcome, message, times; load_ns counts the parent's load
// and the child's start of its circuit, run_ns its control sections and
// analyses, the CPU times are the worker's main thread's), and what follows it.
struct CaseReply : protocol::ResultHead {
  std::vector<PlotView> plots;  // point into the library: valid until the next command
  std::vector<double> measure_values;  // the values the measure plot's vectors point to
  std::map<std::string, std::string> missing_measures;  // name -> ngspice's reason
};

// The case the process runs now, for the `quit` handler.
struct RunningCase {
  const WorkerSetup* setup = nullptr;
  const CaseStart* start = nullptr;
  CaseReply* reply = nullptr;
  Clock::time_point phase_begin;
  std::uint64_t cpu_begin = 0;
  int rawfile_fd = -1;   // the script that writes the rawfile after a quit (run_control_sections)
  bool rawfile_written = false;  // by that script
  int quit_status = 0;           // of the section's `quit N`, as ngspice -b would exit
};

// The line the quit's rawfile script prints once it wrote the rawfile.
const std::string kQuitWrittenMarker = std::string(kQuitMarker) + "-written";
RunningCase running;
int status_fd = -1;  // the child's pipe to its parent (case_child.h), -1 in the parent
ChildReport* report = nullptr;  // likewise
std::uint64_t last_cleanup_ns = 0;

// The vectors' values go from the library's buffers into the shared region
// (or, when it cannot hold them, straight into the pipe).
void send_result(const CaseReply& reply, const VectorSelection* selection,
                 protocol::SharedVectors* shared) {
  std::vector<std::vector<const VectorView*>> kept;
  kept.reserve(reply.plots.size());
  std::size_t bytes = 0;
  for (const PlotView& plot : reply.plots) {
    kept.push_back(selection->kept(plot));
    for (const VectorView* vector : kept.back()) bytes += vector->value_count * sizeof(double);
  }
  char* region = bytes > 0 && shared != nullptr ? shared->writable(bytes) : nullptr;
  protocol::ResultHead head = reply;
  head.in_region = region != nullptr;
  head.region_bytes = region != nullptr ? bytes : 0;
  protocol::Writer payload;
  protocol::encode(head, payload);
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
  protocol::encode(protocol::MissingMeasures(reply.missing_measures.begin(), reply.missing_measures.end()),
                   payload);
  replies().set_logging(false);
  // The parent learns first that the case is answered: a child that dies
  // from here on has cost nothing but itself.
  if (report != nullptr) {
    report->last_ok = reply.outcome == protocol::Outcome::OK ? 1 : 0;
    report->in_flight = 0;
  }
  replies().send(protocol::FrameType::RESULT, payload);
}

// A memory file holding text, for ngspice to `source` as /proc/self/fd/N;
// -1 with errno set when it cannot be made.
int memory_file(const char* name, const std::string& text) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!protocol::write_all(fd, text.data(), text.size())) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The status `quit` takes from its words, as ngspice reads it: a leading
// integer, else 0 (`quit noask`).
int quit_status(const std::string& words) {
  const char* text = words.c_str();
  while (*text == ' ' || *text == '\t') ++text;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text) return 0;
  return static_cast<int>(value);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string rawfile_command() {
  std::string command = std::string("write ") + kRawfileName;
  for (const std::string& plot : NgspiceLibrary::plot_names()) {
    if (plot != "const") command += " " + plot + ".all";
  }
  return command;
}

// The case's circuit in the child: the loaded one as it stands, the loaded
// one rebuilt with the case's values, or a fresh load. False when the
// rebuild failed and nothing is spoilt yet (the case then needs a load).
bool start_circuit(const WorkerSetup& setup, const CaseStart& start, bool* loaded) {
  *loaded = true;
  if (start.commands) {
    // Held back: a rebuild that fails is retried as a load, whose output
    // is then the case's. A trial holds its whole output already.
    if (!start.trial) replies().hold(true);
    const bool watched = start.trial && start.on_parent_circuit && report != nullptr;
    if (watched) report->rebuilding_parent_circuit = 1;
    for (const std::string& command : *start.commands) {
      if (!NgspiceLibrary::error_lines().empty() || NgspiceLibrary::exited()) break;
      NgspiceLibrary::command(command);
    }
    if (watched) report->rebuilding_parent_circuit = 0;
    const bool rebuilt = NgspiceLibrary::error_lines().empty() && !NgspiceLibrary::exited();
    if (!rebuilt) replies().discard_held();
    if (!start.trial) replies().hold(false);
    return rebuilt;
  }
  if (start.circuit_loaded && !setup.circuit_stays) {
    NgspiceLibrary::watch_errors(Watch::NONE);
    NgspiceLibrary::command("remcirc");
    NgspiceLibrary::watch_errors(Watch::ALL);
  }
  send_load_mark(true);
  *loaded = NgspiceLibrary::load_circuit(start.deck.circuit);
  send_load_mark(false);
  return true;
}

// Runs the control sections as a command script on the loaded circuit. The
// scripts go through memory files, so the case's folder holds only what the
// testbench writes itself.
//
// `quit` (and `exit`, which the system init file aliases to it) becomes a
// script of its own, so that it ends the case from anywhere, a script the
// section sources included: it prints kQuitMarker, and the worker, called
// from inside that output, ends the case there with the library's vectors
// intact (finish_case). No command may run from inside the output, so a case
// that keeps its rawfile has it written first by one more script, which
// the quit script sources next and the worker fills when the marker comes.
void run_control_sections(const WorkerSetup& setup, const CaseStart& start) {
  const int rawfile_fd = memory_file("corvantide-quit-rawfile", "*ng_script\n");
  const int quit_fd =
      rawfile_fd < 0 ? -1
                     : memory_file("corvantide-quit", std::string("*ng_script\necho ") + kQuitMarker +
                                                          "\nsource " + fd_path(rawfile_fd) + "\n");
  const int control_fd =
      quit_fd < 0 ? -1
                  : memory_file("corvantide-control",
                                control_script_text(start.deck.control, setup.input_commands));
  if (control_fd < 0) {
    NgspiceLibrary::command(std::string("echo Error: cannot hand the control section to ngspice: ") +
                            std::strerror(errno));
    return;
  }
  running.rawfile_fd = rawfile_fd;
  NgspiceLibrary::command("alias quit source " + fd_path(quit_fd));
  NgspiceLibrary::watch_errors(Watch::ABORTS);
  NgspiceLibrary::command("source " + fd_path(control_fd));
  NgspiceLibrary::watch_errors(Watch::ALL);
  for (int fd : {control_fd, quit_fd, rawfile_fd}) ::close(fd);
  running.rawfile_fd = -1;
}

// Reads the case's plots and measures after its analyses (and writes its
// rawfile); the views point into the library, and no command may run
// between here and sending them.
void read_results(const WorkerSetup& setup, const CaseStart& start, CaseReply& reply,
                  bool rawfile_written) {
  const std::string raw = start.request.run_dir.empty()
                              ? std::string(kRawfileName)
                              : start.request.run_dir + "/" + kRawfileName;
  if (start.request.write_rawfile && !rawfile_written) {
    // Back in the case's folder, whatever `cd` a control section ran: ngspice
    // takes a quoted path's quotes for part of the name, and the folder's
    // path may hold a blank.
    if (!start.request.run_dir.empty() && ::chdir(start.request.run_dir.c_str()) != 0) {
      reply.outcome = protocol::Outcome::FAILED;
      reply.message = "cannot enter the case's folder " + start.request.run_dir + ": " +
                      std::strerror(errno);
      return;
    }
    NgspiceLibrary::watch_errors(Watch::NONE);
    // The format of the kept rawfile is the worker's, whatever a control
    // section set.
    NgspiceLibrary::command("set filetype=binary");
    NgspiceLibrary::command(rawfile_command());
    NgspiceLibrary::watch_errors(Watch::ALL);
  }
  reply.plots = NgspiceLibrary::read_plots();
  std::size_t complete = 0;
  for (const PlotView& plot : reply.plots) {
    if (!plot.vectors.empty()) ++complete;
  }
  const CaseDeck& deck = *setup.deck;
  if (!start.deck.has_control && complete < deck.analysis_count()) {
    reply.outcome = protocol::Outcome::FAILED;
    reply.message = "ngspice produced " + std::to_string(complete) + " plots with vectors for " +
                    std::to_string(deck.analysis_count()) + " analyses";
    reply.plots.clear();
    return;
  }
  if (start.request.write_rawfile) {
    struct stat info {};
    if (::stat(raw.c_str(), &info) != 0) {
      reply.outcome = protocol::Outcome::FAILED;
      reply.message = "ngspice did not write the rawfile " + raw + ": " + std::strerror(errno);
      reply.plots.clear();
      return;
    }
  }
}

void add_measures(CaseReply& reply) {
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

// Judges the case as batch mode would, reads what it made and sends it;
// a failed trial sends nothing (NEEDS_LOAD).
CaseEnd finish_case(const WorkerSetup& setup, const CaseStart& start, CaseReply& reply,
                    bool loaded) {
  NgspiceLibrary::end_case_output();
  reply.run_ns = nanoseconds_since(running.phase_begin);
  reply.run_cpu_ns = thread_cpu_ns() - running.cpu_begin;
  const auto read_begin = Clock::now();
  if (NgspiceLibrary::exited()) {
    // The library is torn down: nothing of it may be read any more. A
    // control section that ran the library's own quit ended as batch mode
    // ends with it, with what it printed.
    if (NgspiceLibrary::exited_by_quit() && start.deck.has_control &&
        NgspiceLibrary::error_lines().empty()) {
      add_measures(reply);
    } else {
      reply.outcome = protocol::Outcome::FAILED;
      reply.message = "ngspice cannot continue: " + join_lines(NgspiceLibrary::error_lines(), 4);
    }
  } else if (!loaded || !NgspiceLibrary::error_lines().empty()) {
    reply.outcome = protocol::Outcome::FAILED;
    reply.message = NgspiceLibrary::error_lines().empty()
                        ? std::string("ngspice refused the circuit")
                        : name_user_lines(join_lines(NgspiceLibrary::error_lines(), 4),
                                          start.deck.circuit_origins, setup.deck->netlist_path());
  } else {
    read_results(setup, start, reply, running.rawfile_written);
    if (reply.outcome == protocol::Outcome::OK) add_measures(reply);
  }
  if (reply.outcome == protocol::Outcome::OK && running.quit_status != 0) {
    // The testbench's own verdict: ngspice -b ends with this exit status.
    reply.outcome = protocol::Outcome::FAILED;
    reply.message = "the control section ran quit " + std::to_string(running.quit_status) +
                    ": ngspice -b exits with status " + std::to_string(running.quit_status);
  }
  reply.read_ns = nanoseconds_since(read_begin);
  reply.previous_cleanup_ns = last_cleanup_ns;
  if (start.trial && reply.outcome != protocol::Outcome::OK) {
    replies().discard_held();
    hand_back(status_fd, kNeedsLoad, start.request.payload);
    return CaseEnd::NEEDS_LOAD;
  }
  replies().hold(false);
  send_result(reply, setup.selection, setup.shared);
  return reply.outcome == protocol::Outcome::OK ? CaseEnd::ANSWERED : CaseEnd::FINISHED;
}

// A case keeps only its own plots: without that, memory and time per case
// would grow with every case of a child that stays.
void clean_up() {
  const auto begin = Clock::now();
  NgspiceLibrary::watch_errors(Watch::NONE);
  NgspiceLibrary::command("destroy all");
  last_cleanup_ns = nanoseconds_since(begin);
}

}  // namespace

PlanStatus plan_case(const WorkerSetup& setup, const LoadedCircuit& circuit,
                     const CaseRequest& request, bool retry, CaseStart* start, std::string* error) {
  start->request = request;
  try {
    start->choices = split_case_choices(request.values);
    std::vector<DeckLineOrigin> origins;
    const std::vector<std::string> lines =
        deck_lines_for(*setup.deck, start->choices, request.run_dir, &origins);
    start->deck = split_control_sections(lines, origins);
  } catch (const std::invalid_argument& invalid) {
    *error = invalid.what();
    return PlanStatus::INVALID;
  }
  start->commands.reset();
  if (!setup.reload_every_case && !setup.rebuild_fails && !retry) {
    start->commands = commands_from(*setup.deck, circuit, start->choices);
    if (!start->commands) return PlanStatus::NEEDS_PARENT_LOAD;
  }
  start->circuit_loaded = circuit.present;
  start->trial = start->commands && !start->commands->empty() && !setup.rebuild_proven;
  start->on_parent_circuit = true;
  return PlanStatus::READY;
}

void hand_back(int fd, char reason, const std::string& payload) {
  if (fd < 0) return;
  if (report != nullptr) report->in_flight = 0;
  std::string message{kHandBack, reason};
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>(length >> shift));
  message += payload;
  (void)protocol::write_all(fd, message.data(), message.size());
}

bool decode_run_request(const std::string& payload, CaseRequest* request) {
  request->payload = payload;
  protocol::Reader reader(payload);
  protocol::RunRequest decoded;
  if (!protocol::decode(reader, &decoded)) return false;
  request->number = decoded.case_number;
  request->values.clear();
  for (auto& [name, value] : decoded.values) request->values[lower_ascii(std::move(name))] = value;
  request->run_dir = std::move(decoded.run_dir);
  request->write_rawfile = decoded.write_rawfile;
  return true;
}

CaseEnd run_case(const WorkerSetup& setup, const CaseStart& start, LoadedCircuit& circuit) {
  status_fd = setup.status_fd;
  report = setup.report;
  NgspiceLibrary::begin_case();
  replies().set_logging(true);
  CaseReply reply;
  reply.load_ns = start.parent_load_ns;
  reply.load_cpu_ns = start.parent_load_cpu_ns;
  running = RunningCase{&setup, &start, &reply, Clock::now(), thread_cpu_ns()};
  if (start.trial) replies().hold(true);
  // Each case runs in its own folder, so that the files a testbench writes
  // land there; the path never passes through ngspice's command line.
  if (!start.request.run_dir.empty() && ::chdir(start.request.run_dir.c_str()) != 0) {
    reply.outcome = protocol::Outcome::FAILED;
    reply.message = "cannot enter the case's folder " + start.request.run_dir + ": " +
                    std::strerror(errno);
    send_result(reply, setup.selection, setup.shared);
    return CaseEnd::FINISHED;
  }
  bool loaded = true;
  if (!start_circuit(setup, start, &loaded)) {
    hand_back(status_fd, kNeedsLoad, start.request.payload);
    return CaseEnd::NEEDS_LOAD;
  }
  // Started once the circuit is loaded, so that a load in the child reads
  // its files as a process of one thread does (replies.h); a spare only
  // sleeps until its case comes.
  start_host_watcher();
  reply.load_ns += nanoseconds_since(running.phase_begin);
  reply.load_cpu_ns += thread_cpu_ns() - running.cpu_begin;
  circuit.present = loaded && NgspiceLibrary::error_lines().empty();
  circuit.choices = circuit_choices(*setup.deck, start.choices);
  if (!start.commands) circuit.source_temperature_celsius = circuit.choices.temperature_celsius;
  running.phase_begin = Clock::now();
  running.cpu_begin = thread_cpu_ns();

  const CaseDeck& deck = *setup.deck;
  const bool usable = loaded && NgspiceLibrary::error_lines().empty() && !NgspiceLibrary::exited();
  if (usable && start.deck.has_control) run_control_sections(setup, start);
  // After its control sections batch mode runs the netlist's analyses only
  // when it has .print, .plot, .four or .meas lines; without any, always.
  const bool batch_runs = !start.deck.has_control || deck.has_dot_outputs();
  if (usable && NgspiceLibrary::error_lines().empty() && !NgspiceLibrary::exited() && batch_runs &&
      deck.analysis_count() > 0) {
    NgspiceLibrary::command("run");
  }
  const CaseEnd end = finish_case(setup, start, reply, loaded);
  running = RunningCase{};
  // Only a child whose case went as planned, on a deck whose cases change
  // nothing but the circuit, serves the next case.
  if (end != CaseEnd::ANSWERED || start.deck.has_control || setup.reload_every_case || !start.commands ||
      NgspiceLibrary::exited()) {
    return end == CaseEnd::ANSWERED ? CaseEnd::FINISHED : end;
  }
  clean_up();
  return CaseEnd::ANSWERED;
}

void send_failure(protocol::Outcome outcome, const std::string& message, std::uint64_t load_ns,
                  std::uint64_t load_cpu_ns) {
  CaseReply reply;
  reply.outcome = outcome;
  reply.message = message;
  reply.load_ns = load_ns;
  reply.load_cpu_ns = load_cpu_ns;
  const VectorSelection none;
  status_fd = -1;
  report = nullptr;
  send_result(reply, &none, nullptr);
}

void send_load_mark(bool begins) {
  protocol::Writer payload;
  payload.u8(begins ? 1 : 0);
  replies().send(protocol::FrameType::LOAD, payload);
}

void intercept_quit() {
  NgspiceLibrary::intercept_quit([](const std::string& line) {
    if (running.reply == nullptr) return;
    const CaseStart& start = *running.start;
    if (line.rfind(kQuitStatusMarker, 0) == 0) {
      running.quit_status = quit_status(line.substr(std::strlen(kQuitStatusMarker)));
      return;
    }
    const bool written = line.rfind(kQuitWrittenMarker, 0) == 0;
    if (!written && start.request.write_rawfile && !NgspiceLibrary::exited() &&
        running.rawfile_fd >= 0) {
      // The rawfile script runs next, in the case's folder whatever `cd` the
      // section ran, then prints kQuitWrittenMarker.
      const std::string script = "*ng_script\nset filetype=binary\n" + rawfile_command() +
                                 "\necho " + kQuitWrittenMarker + "\n";
      if ((start.request.run_dir.empty() || ::chdir(start.request.run_dir.c_str()) == 0) &&
          ::ftruncate(running.rawfile_fd, 0) == 0 &&
          ::pwrite(running.rawfile_fd, script.data(), script.size(), 0) ==
              static_cast<ssize_t>(script.size())) {
        running.rawfile_written = true;
        return;
      }
    }
    (void)finish_case(*running.setup, start, *running.reply, true);
    ::_exit(0);
  });
}

}  // namespace cvn::worker
