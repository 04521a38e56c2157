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
// The worker loads the deck once, without its control sections, and runs no
// case itself: each case runs in a child process forked from that loaded,
// pristine state (case_child.h), which builds the case's circuit from it
// where its values differ (case_plan.h), runs the control sections as
// written, and ends; a crash or a `quit` ends that child only. A deck
// without control sections keeps its child from case to case while they go
// as planned, re-sourcing the circuit each time (netlist/case_resource.h).
// CORVANTIDE_NGSPICE_RELOAD=1 in the environment loads the deck afresh in
// every case's child instead; the benchmarks compare the two.

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "netlist/case_choices.h"
#include "netlist/case_deck.h"
#include "netlist/netlist_file.h"
#include "netlist/ngspice_input_files.h"
#include "workers/ngspice/case_child.h"
#include "workers/ngspice/case_plan.h"
#include "workers/ngspice/case_run.h"
#include "workers/ngspice/control_script.h"
#include "workers/ngspice/ngspice_library.h"
#include "workers/ngspice/protocol.h"
#include "workers/ngspice/replies.h"
#include "workers/ngspice/section_libraries.h"
#include "workers/ngspice/shared_vectors.h"
#include "workers/ngspice/vector_selection.h"

namespace {

using cvn::CaseDeck;
using cvn::worker::CaseChild;
using cvn::worker::CaseStart;
using cvn::worker::LoadedCircuit;
using cvn::worker::NgspiceLibrary;
using cvn::worker::replies;
using cvn::worker::WorkerSetup;
namespace protocol = cvn::worker_protocol;
using Clock = std::chrono::steady_clock;
using Watch = NgspiceLibrary::ErrorWatch;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::uint64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string join_lines(const std::vector<std::string>& lines, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
    if (!text.empty()) text += " | ";
    text += lines[i];
  }
  return text;
}

void send_hello(bool ok, const std::string& error) {
  protocol::Writer payload;
  payload.u8(ok ? 1 : 0);
  payload.str(NgspiceLibrary::version());
  payload.str(error);
  payload.u32(protocol::kProtocolVersion);
  replies().send(protocol::FrameType::HELLO, payload);
}

// The parent's side of the cases: its loaded circuit and its children.
class Parent {
 public:
  explicit Parent(WorkerSetup setup) : setup_(setup) {}

  [[nodiscard]] bool prepare(std::string* error) {
    return children_[0].prepare(error) && children_[1].prepare(error);
  }

  // Runs one RUN frame's case, and the cases its child reads after it; false
  // when the worker must end (QUIT came to the child, or the library gave up
  // in the parent).
  [[nodiscard]] bool run(std::string payload) {
    bool retry = false;
    for (;;) {
      const int running = spare_ >= 0 ? spare_ : 1 - last_;
      CaseChild& child = children_[running];
      last_ = running;
      CaseStart start;
      std::string error;
      if (spare_ >= 0) {
        spare_ = -1;
        if (!child.give(payload, retry)) continue;  // the spare is gone: a fresh child
      } else {
        cvn::worker::CaseRequest request;
        if (!cvn::worker::decode_run_request(payload, &request)) return false;
        bool library_gone = false;
        if (!prepare_start(request, retry, &start, &library_gone)) return !library_gone;
        if (!child.start(setup_, start, circuit_, &error)) {
          cvn::worker::send_failure(protocol::Outcome::FAILED, error);
          return true;
        }
      }
      start_spare(1 - running);
      const CaseChild::Ending ending = child.wait();
      setup_.rebuild_proven = setup_.rebuild_proven || child.rebuild_proven();
      switch (ending) {
        case CaseChild::Ending::ENDED:
          // Only a deck whose load goes well where its rebuild failed is
          // loaded in every case from now on; a case whose values fail both
          // is just a failed case.
          if (retry && child.last_ok() && !setup_.rebuild_fails) {
            setup_.rebuild_fails = true;
            discard_spare();  // forked before the change
          }
          return true;
        case CaseChild::Ending::DIED:
          // A child killed by the rebuild of the parent's circuit (its
          // removal, see WorkerSetup::circuit_stays) leaves the case to a
          // fresh load beside that circuit, as every case of the deck after it.
          if (!retry && child.died_rebuilding()) {
            setup_.rebuild_fails = true;
            setup_.circuit_stays = true;
            discard_spare();
            retry = true;
            continue;
          }
          cvn::worker::send_failure(protocol::Outcome::FAILED, child.message(),
                                    start.parent_load_ns, start.parent_load_cpu_ns);
          return true;
        case CaseChild::Ending::HANDED_BACK:
          if (child.reason() == cvn::worker::kQuitWorker) return false;
          retry = child.reason() == cvn::worker::kNeedsLoad;
          payload = child.payload();
          // The spare starts from the circuit that could not serve the case.
          if (!retry) discard_spare();
          break;
      }
    }
  }

 private:
  // While a deck's every case needs a process of its own, the next one is
  // forked while a case runs (case_child.h).
  void start_spare(int index) {
    const bool forks_per_case = setup_.deck_has_control || setup_.reload_every_case ||
                                setup_.rebuild_fails;
    if (!forks_per_case || spare_ >= 0) return;
    std::string error;
    // Without a spare the next case forks its own process: slower, no worse.
    if (children_[index].start_spare(setup_, circuit_, &error)) spare_ = index;
  }

  // After a change to what the children start from.
  void discard_spare() {
    if (spare_ >= 0) children_[spare_].discard();
    spare_ = -1;
  }

  // What the child of a case starts from, loading the circuit in the parent
  // where the one held cannot serve it; false when the case is answered
  // already (*library_gone: the library gave up in the load).
  bool prepare_start(const cvn::worker::CaseRequest& request, bool retry, CaseStart* start,
                     bool* library_gone) {
    std::string error;
    cvn::worker::PlanStatus status =
        cvn::worker::plan_case(setup_, circuit_, request, retry, start, &error);
    if (status == cvn::worker::PlanStatus::NEEDS_PARENT_LOAD) {
      if (!load(*start)) {
        *library_gone = NgspiceLibrary::exited();
        return false;
      }
      const std::uint64_t load_ns = start->parent_load_ns;
      const std::uint64_t load_cpu_ns = start->parent_load_cpu_ns;
      status = cvn::worker::plan_case(setup_, circuit_, request, retry, start, &error);
      start->parent_load_ns = load_ns;
      start->parent_load_cpu_ns = load_cpu_ns;
    }
    if (status == cvn::worker::PlanStatus::INVALID) {
      cvn::worker::send_failure(protocol::Outcome::FAILED, error);
      return false;
    }
    return status == cvn::worker::PlanStatus::READY;
  }

  // Loads the circuit the case needs in the parent, replacing the one held;
  // false (the case's RESULT sent) when it fails.
  bool load(CaseStart& start) {
    discard_spare();  // forked from the circuit this load replaces
    if (circuit_.present) {
      NgspiceLibrary::watch_errors(Watch::NONE);
      NgspiceLibrary::command("remcirc");
    }
    circuit_.present = false;
    // The load's own time limit covers writing out the deck as well.
    cvn::worker::send_load_mark(true);
    const cvn::CaseChoices choices = cvn::worker::circuit_choices(*setup_.deck, start.choices);
    cvn::worker::SplitDeck split;
    try {
      std::vector<cvn::DeckLineOrigin> origins;
      const std::vector<std::string> deck_lines =
          cvn::worker::deck_lines_for(*setup_.deck, choices, start.request.run_dir, &origins);
      split = cvn::worker::split_control_sections(deck_lines, origins);
    } catch (const std::invalid_argument& error) {
      cvn::worker::send_load_mark(false);
      cvn::worker::send_failure(protocol::Outcome::FAILED, error.what());
      return false;
    }
    NgspiceLibrary::begin_case();
    replies().set_logging(true);
    const auto begin = Clock::now();
    const std::uint64_t cpu_begin = thread_cpu_ns();
    const bool loaded = NgspiceLibrary::load_circuit(split.circuit);
    cvn::worker::send_load_mark(false);
    start.parent_load_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
    start.parent_load_cpu_ns = thread_cpu_ns() - cpu_begin;
    if (NgspiceLibrary::exited()) {
      cvn::worker::send_failure(
          protocol::Outcome::UNUSABLE,
          "ngspice cannot continue: " + join_lines(NgspiceLibrary::error_lines(), 4),
          start.parent_load_ns, start.parent_load_cpu_ns);
      return false;
    }
    if (!loaded || !NgspiceLibrary::error_lines().empty()) {
      cvn::worker::send_failure(protocol::Outcome::FAILED,
                                NgspiceLibrary::error_lines().empty()
                                    ? std::string("ngspice refused the circuit")
                                    : cvn::name_user_lines(join_lines(NgspiceLibrary::error_lines(), 4),
                                                           split.circuit_origins, setup_.deck->netlist_path()),
                                start.parent_load_ns, start.parent_load_cpu_ns);
      // A circuit half made is not one to fork from.
      NgspiceLibrary::watch_errors(Watch::NONE);
      NgspiceLibrary::command("remcirc");
      return false;
    }
    circuit_.present = true;
    circuit_.choices = choices;
    circuit_.source_temperature_celsius = choices.temperature_celsius;
    return true;
  }

  WorkerSetup setup_;
  LoadedCircuit circuit_;
  // The child of the running case and the spare, which swap roles.
  CaseChild children_[2];
  int last_ = 1;    // the one that ran the last case
  int spare_ = -1;  // the one waiting as a spare, -1 when none
};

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
  cvn::worker::start_host_watcher_process();
  cvn::worker::VectorSelection selection;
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
  // Batch mode does not set it, and decks that test it skip their analyses.
  NgspiceLibrary::command("unset sharedmode");
  cvn::worker::intercept_quit();
  WorkerSetup setup;
  setup.deck = &deck;
  setup.selection = &selection;
  setup.shared = &shared;
  const char* reload = ::getenv("CORVANTIDE_NGSPICE_RELOAD");
  setup.reload_every_case = reload != nullptr && std::strcmp(reload, "1") == 0;
  setup.deck_has_control = deck.has_control();
  setup.input_commands = input.commands;
  Parent parent(setup);
  const bool ready = initialised && parent.prepare(&error);
  send_hello(ready, error);
  if (!ready) return 2;

  char header_bytes[protocol::kHeaderBytes];
  std::string payload;
  for (;;) {
    if (!protocol::read_exact(protocol::kCommandFd, header_bytes, sizeof header_bytes)) break;
    protocol::Header header;
    if (!protocol::decode_header(header_bytes, &header)) return 3;
    payload.resize(header.length);
    if (!protocol::read_exact(protocol::kCommandFd, payload.data(), payload.size())) break;
    if (header.type == protocol::FrameType::QUIT) break;
    if (header.type != protocol::FrameType::RUN) return 3;
    if (!parent.run(payload)) break;
  }
  return 0;
}
