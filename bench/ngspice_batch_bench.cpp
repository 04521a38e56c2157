// Batch throughput of the ngspice backend against a floor.
//
// The evaluator runs N RC AC cases on W slots (W = 1, 2) with the real ngspice.
// The floor is the least a batch can cost: W threads that each write the same
// netlist, start "ngspice -b" on it and wait for it, blocking, with no output
// check. Both run side by side in every round (alternating which goes first),
// and the figures are medians over the rounds.
//
// --host-memory-mb=M repeats every round with M MB allocated and touched, so a
// host that holds a large heap (a Python process with big arrays) can be
// compared with a small one in the same run.
//
//   ngspice_batch_bench [--cases=1000] [--rounds=3] [--host-memory-mb=2048]
//
// ngspice is found as the session finds it (CORVANTIDE_NGSPICE, then PATH).

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/simulator_discovery.h"
#include "engine/evaluator.h"
#include "engine/workspace.h"
#include "sessions/ngspice_fixtures.h"
#include "sessions/ngspice_session.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<cvn::Case> make_cases(int count) {
  std::vector<cvn::Case> cases;
  cases.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    cases.push_back({{"resistance_ohm", 1000.0 + i}, {"capacitance_f", 1e-12}});
  }
  return cases;
}

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Cases per second of the evaluator on one batch; sessions are started before timing.
double evaluator_rate(const std::string& base, int workers, const std::vector<cvn::Case>& cases) {
  cvn::EvaluatorOptions options;
  options.num_workers = workers;
  options.work_dir_base = base;
  options.timeout_seconds = 60;
  cvn::Evaluator evaluator = cvn::make_ngspice_evaluator(options, cvn::NgspiceBuiltinTask::RC_AC);
  const auto begin = Clock::now();
  const std::vector<cvn::TaskResult> results = evaluator.run(cases);
  const double elapsed = seconds_since(begin);
  for (const cvn::TaskResult& result : results) {
    if (result.status != cvn::TaskStatus::SUCCESS) {
      throw std::runtime_error("evaluator case failed: " + result.message);
    }
  }
  return static_cast<double>(cases.size()) / elapsed;
}

// The floor: write the netlist, posix_spawn ngspice -b, blocking waitpid.
void floor_worker(const std::string& ngspice, const std::string& dir,
                  const std::vector<cvn::Case>& cases, std::atomic<std::size_t>& next,
                  std::atomic<int>& failures) {
  const std::string netlist_path = dir + "/rc_ac.cir";
  const std::string log_path = dir + "/ngspice.log";
  for (std::size_t i = next++; i < cases.size(); i = next++) {
    {
      std::ofstream out(netlist_path, std::ios::binary | std::ios::trunc);
      out << cvn::render_ngspice_rc_ac_netlist(cvn::ngspice_rc_ac_config_from_state(cases[i]),
                                               "rc_ac.out");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0664);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const char* argv[] = {ngspice.c_str(), "-b", "rc_ac.cir", nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, ngspice.c_str(), &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (error != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ++failures;
    }
  }
}

double floor_rate(const std::string& ngspice, const std::string& base, int workers,
                  const std::vector<cvn::Case>& cases) {
  std::vector<std::string> dirs;
  for (int w = 0; w < workers; ++w) {
    dirs.push_back(base + "/floor_" + std::to_string(w));
    std::filesystem::create_directories(dirs.back());
  }
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back(floor_worker, std::cref(ngspice), std::cref(dirs[static_cast<std::size_t>(w)]),
                         std::cref(cases), std::ref(next), std::ref(failures));
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = seconds_since(begin);
  if (failures > 0) throw std::runtime_error("floor runs failed: " + std::to_string(failures.load()));
  return static_cast<double>(cases.size()) / elapsed;
}

// Memory held and touched for the duration of a scope.
class HeldMemory {
 public:
  explicit HeldMemory(std::size_t megabytes) : size_(megabytes << 20) {
    if (size_ == 0) return;
    void* block = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::runtime_error("could not map host memory");
    data_ = static_cast<char*>(block);
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t offset = 0; offset < size_; offset += static_cast<std::size_t>(page)) {
      data_[offset] = static_cast<char>(offset);
    }
  }
  ~HeldMemory() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

 private:
  std::size_t size_;
  char* data_ = nullptr;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

bool read_flag(const char* arg, const char* name, long& value) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  value = std::strtol(arg + length + 1, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long cases_count = 1000;
  long rounds = 3;
  long host_memory_mb = 0;
  for (int i = 1; i < argc; ++i) {
    if (!read_flag(argv[i], "--cases", cases_count) && !read_flag(argv[i], "--rounds", rounds) &&
        !read_flag(argv[i], "--host-memory-mb", host_memory_mb)) {
      std::fprintf(stderr, "usage: %s [--cases=N] [--rounds=R] [--host-memory-mb=M]\n", argv[0]);
      return 2;
    }
  }
  const cvn::SimulatorInfo info = cvn::find_simulator(cvn::SimulatorKind::NGSPICE);
  if (!info.found) {
    std::fprintf(stderr, "ngspice not found; set CORVANTIDE_NGSPICE or PATH\n");
    return 1;
  }
  char pattern[] = "/tmp/corvantide-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  const std::vector<cvn::Case> cases = make_cases(static_cast<int>(cases_count));
  std::printf("ngspice %s (%s), %ld RC AC cases, %ld rounds\n", info.executable.c_str(),
              info.version.c_str(), cases_count, rounds);

  const std::vector<long> host_sizes =
      host_memory_mb > 0 ? std::vector<long>{0, host_memory_mb} : std::vector<long>{0};
  // (host MB, workers, "floor"/"evaluator") -> cases/s of every round
  std::map<std::tuple<long, int, std::string>, std::vector<double>> rates;
  for (long round = 0; round < rounds; ++round) {
    std::vector<long> order = host_sizes;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (long host_mb : order) {
      HeldMemory held(static_cast<std::size_t>(host_mb));
      for (int workers : {1, 2}) {
        const bool floor_first = (round + workers) % 2 == 0;
        for (int pass = 0; pass < 2; ++pass) {
          const std::string dir = base + "/r" + std::to_string(round) + "_h" +
                                  std::to_string(host_mb) + "_w" + std::to_string(workers);
          if ((pass == 0) == floor_first) {
            rates[{host_mb, workers, "floor"}].push_back(floor_rate(info.executable, dir, workers, cases));
          } else {
            rates[{host_mb, workers, "evaluator"}].push_back(evaluator_rate(dir, workers, cases));
          }
        }
        std::printf("round %ld host %ld MB workers %d: floor %.1f/s evaluator %.1f/s\n", round,
                    host_mb, workers, rates[{host_mb, workers, "floor"}].back(),
                    rates[{host_mb, workers, "evaluator"}].back());
        std::fflush(stdout);
      }
    }
  }

  // Ratios are taken within a round, where the two runs stood side by side,
  // and then the median over the rounds: a shared machine drifts between rounds.
  auto paired = [&](const std::vector<double>& top, const std::vector<double>& bottom) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) ratios.push_back(top[i] / bottom[i]);
    return median(ratios);
  };
  std::printf("\nmedians over %ld rounds (cases/s; ratios paired within a round)\n", rounds);
  for (long host_mb : host_sizes) {
    for (int workers : {1, 2}) {
      const std::vector<double>& floor = rates[{host_mb, workers, "floor"}];
      const std::vector<double>& evaluator = rates[{host_mb, workers, "evaluator"}];
      std::printf("host %5ld MB  workers %d  floor %7.1f  evaluator %7.1f  evaluator/floor %.3f\n",
                  host_mb, workers, median(floor), median(evaluator), paired(evaluator, floor));
    }
  }
  if (host_memory_mb > 0) {
    for (int workers : {1, 2}) {
      std::printf("workers %d  evaluator %ld MB host / small host %.3f  (floor %.3f)\n", workers,
                  host_memory_mb,
                  paired(rates[{host_memory_mb, workers, "evaluator"}], rates[{0, workers, "evaluator"}]),
                  paired(rates[{host_memory_mb, workers, "floor"}], rates[{0, workers, "floor"}]));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return 0;
}
