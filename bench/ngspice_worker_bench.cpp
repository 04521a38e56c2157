// Throughput of the persistent ngspice worker against the batch-mode session
// and a spawn-and-wait floor, and where a worker's case spends its time.
//
// Workloads: RC AC (81 points), RC transient (1001 points) and a 600-stage RC
// ladder AC (about 50 ms of analysis a case). For each, W = 1 and 2 threads
// run N cases each, every way side by side in every round, in an order
// shuffled per round:
//   floor   write the netlist with the case's value, start "ngspice -b" on it,
//           wait. The netlist runs its analyses from a ".control / run"
//           block, which writes nothing: without it (no .print, no -r),
//           ngspice -b runs no analysis at all and the floor would measure
//           start-up and parsing only.
//   worker  one NgspiceWorkerSession per thread, all vectors returned.
//   batch   the batch-mode evaluator (make_ngspice_evaluator). It runs only
//           its built-in fixtures, so it has a row for RC AC only, whose
//           fixture is the same circuit and sweep as the RC AC workload.
// Medians over the rounds; ratios are paired (per round), then the median.
//
// Per worker case: the host's round trip (run_with_output), and inside the
// worker the time ngspice took to load the circuit and to run the analyses;
// the rest is the worker's own overhead (reading the vectors, the pipes, the
// framing, the host's parsing, the cleanup). CPU per case of the workers
// (from /proc) and of the host threads (getrusage).
//
// --rss-cases=K then runs K RC AC cases on one worker and reports its RSS at
// the start and the end and the time per case over the first and last 1000.
//
//   ngspice_worker_bench --worker=<path> [--cases=200] [--rounds=5]
//       [--rss-cases=10000] [--ladder-points-per-decade=100] [--only=rc_ac]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/evaluator.h"
#include "sessions/ngspice_session.h"
#include "sessions/ngspice_worker_session.h"
#include "sessions/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
  std::string name;
  std::string netlist;  // with ".param r=..." and ".end" on lines of their own
  bool batch_fixture;   // the batch-mode RC AC fixture is this circuit
};

std::string ladder(int stages, int points_per_decade) {
  std::string text = "ladder\n.param r=100\nV1 n0 0 dc 0 ac 1\n";
  for (int i = 1; i <= stages; ++i) {
    // Appended piecewise: g++ 12 at -O3 warns (-Wrestrict) on chains of string + here.
    const std::string node = std::to_string(i);
    const std::string previous = std::to_string(i - 1);
    text.append("R").append(node).append(" n").append(previous).append(" n").append(node);
    text.append(" {r}\nC").append(node).append(" n").append(node).append(" 0 1p\n");
  }
  return text + ".ac dec " + std::to_string(points_per_decade) + " 1k 1g\n.end\n";
}

std::vector<Workload> workloads(int ladder_points_per_decade) {
  return {
      // The batch-mode fixture's circuit and sweep: 1 kOhm, 1 pF, 20 points
      // a decade from 1 MHz to 10 GHz.
      {"rc_ac", "rc ac\n.param r=1k\nV1 in 0 dc 0 ac 1\nR1 in out {r}\nC1 out 0 1p\n"
                ".ac dec 20 1e6 1e10\n.end\n", true},
      // Output interpolated onto the 1 ns grid: 1001 points.
      {"rc_tran", "rc tran\n.param r=1k\nV1 in 0 pulse(0 1 0 1n 1n 1 2)\nR1 in out {r}\n"
                  "C1 out 0 1n\n.options interp\n.tran 1n 1u\n.end\n", false},
      {"ladder600_ac", ladder(600, ladder_points_per_decade), false},
  };
}

double resistance_of(int i) { return 1000.0 + i; }

// The netlist with the value written into its .param line.
std::string with_value(const std::string& netlist, double r) {
  const std::size_t at = netlist.find(".param r=");
  const std::size_t end = netlist.find('\n', at);
  char value[64];
  std::snprintf(value, sizeof value, "%.17g", r);
  return netlist.substr(0, at) + ".param r=" + value + netlist.substr(end);
}

// The floor's netlist: the analyses run from a control block, nothing written.
std::string floor_netlist(const std::string& netlist, double r) {
  std::string text = with_value(netlist, r);
  text.insert(text.rfind(".end"), ".control\nrun\n.endc\n");
  return text;
}

void write_file(const std::string& path, const std::string& text) {
  ::unlink(path.c_str());
  std::ofstream(path) << text;
}

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// CPU time of every thread of a process, in nanoseconds as the scheduler
// counts it (/proc/<pid>/task/<tid>/schedstat), finer than clock ticks.
double process_cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    double nanoseconds = 0;
    if (stat >> nanoseconds) total += 1e-9 * nanoseconds;
  }
  return total;
}

double self_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

long rss_kb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double run_floor(const Workload& workload, int threads, int cases, const std::string& dir,
                 int* failures) {
  const auto begin = Clock::now();
  std::vector<std::thread> pool;
  std::vector<int> failed(static_cast<std::size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string path = dir + "/floor" + std::to_string(t) + ".cir";
      for (int i = 0; i < cases; ++i) {
        write_file(path, floor_netlist(workload.netlist, resistance_of(i)));
        cvn::process::SpawnOptions options;
        options.argv = {"ngspice", "-b", path};
        options.search_path = true;
        const cvn::process::SpawnResult spawned = cvn::process::spawn(options);
        if (spawned.pid <= 0) {
          ++failed[static_cast<std::size_t>(t)];
          continue;
        }
        (void)cvn::process::wait_blocking(spawned.pid);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  for (int f : failed) *failures += f;
  return threads * cases / seconds_since(begin);
}

// Per-case figures of the worker way, over all its threads and rounds.
struct WorkerCosts {
  std::vector<double> round_trip, load, run, read, cleanup, load_cpu, run_cpu;
  double ngspice_cpu = 0;  // load and run, CPU time
  double worker_cpu = 0, host_cpu = 0;
  long cases = 0;
};

double run_worker(std::vector<std::unique_ptr<cvn::NgspiceWorkerSession>>& sessions, int cases,
                  int* failures, WorkerCosts* costs) {
  std::vector<pid_t> pids;
  double worker_cpu_before = 0;
  for (const auto& session : sessions) {
    pids.push_back(session->worker_pid());
    worker_cpu_before += process_cpu_seconds(pids.back());
  }
  const double host_cpu_before = self_cpu_seconds();
  const auto begin = Clock::now();
  std::vector<std::thread> pool;
  std::vector<int> failed(sessions.size(), 0);
  std::vector<WorkerCosts> per_thread(sessions.size());
  for (std::size_t t = 0; t < sessions.size(); ++t) {
    pool.emplace_back([&, t] {
      WorkerCosts& mine = per_thread[t];
      for (int i = 0; i < cases; ++i) {
        const auto case_begin = Clock::now();
        const cvn::CaseOutput output =
            sessions[t]->run_with_output({{"r", resistance_of(i)}}, std::chrono::seconds(60));
        mine.round_trip.push_back(seconds_since(case_begin));
        if (output.result.status != cvn::TaskStatus::SUCCESS) ++failed[t];
        const cvn::NgspiceWorkerTiming& timing = sessions[t]->last_case_timing();
        mine.load.push_back(timing.load_seconds);
        mine.run.push_back(timing.run_seconds);
        mine.read.push_back(timing.read_seconds);
        mine.cleanup.push_back(timing.previous_cleanup_seconds);
        mine.ngspice_cpu += timing.load_cpu_seconds + timing.run_cpu_seconds;
        mine.load_cpu.push_back(timing.load_cpu_seconds);
        mine.run_cpu.push_back(timing.run_cpu_seconds);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  const double elapsed = seconds_since(begin);
  costs->host_cpu += self_cpu_seconds() - host_cpu_before;
  double worker_cpu_after = 0;
  for (std::size_t t = 0; t < sessions.size(); ++t) {
    // A recycled worker's time is lost; the bench's case counts stay below the recycling point.
    if (sessions[t]->worker_pid() == pids[t]) worker_cpu_after += process_cpu_seconds(pids[t]);
  }
  costs->worker_cpu += worker_cpu_after - worker_cpu_before;
  costs->cases += static_cast<long>(sessions.size()) * cases;
  for (WorkerCosts& mine : per_thread) {
    auto append = [](std::vector<double>& to, const std::vector<double>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    append(costs->round_trip, mine.round_trip);
    append(costs->load, mine.load);
    append(costs->run, mine.run);
    append(costs->read, mine.read);
    append(costs->cleanup, mine.cleanup);
    append(costs->load_cpu, mine.load_cpu);
    append(costs->run_cpu, mine.run_cpu);
    costs->ngspice_cpu += mine.ngspice_cpu;
  }
  for (int f : failed) *failures += f;
  return static_cast<double>(sessions.size()) * cases / elapsed;
}

double run_batch(cvn::Evaluator& evaluator, int threads, int cases, int* failures) {
  std::vector<cvn::Case> batch;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < cases; ++i) {
      batch.push_back({{"resistance_ohm", resistance_of(i)}, {"capacitance_f", 1e-12}});
    }
  }
  const auto begin = Clock::now();
  const std::vector<cvn::TaskResult> results = evaluator.run(batch);
  const double elapsed = seconds_since(begin);
  for (const cvn::TaskResult& result : results) {
    if (result.status != cvn::TaskStatus::SUCCESS) ++*failures;
  }
  return static_cast<double>(batch.size()) / elapsed;
}

// The points of the first vector of the first plot, from one worker case.
std::size_t points_of(cvn::NgspiceWorkerSession& session) {
  const cvn::CaseOutput output = session.run_with_output({{"r", 1000.0}}, std::chrono::seconds(60));
  if (output.data.plots.empty() || output.data.plots[0].vectors.empty()) return 0;
  const cvn::Vector& vector = output.data.plots[0].vectors[0];
  return vector.values.size() / (vector.is_complex ? 2 : 1);
}

std::string ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", 1e3 * seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string worker;
  std::string only;
  int cases = 200;
  int rounds = 5;
  int rss_cases = 10000;
  int ladder_points_per_decade = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--worker=", 0) == 0) worker = arg.substr(9);
    if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
    if (arg.rfind("--cases=", 0) == 0) cases = std::stoi(arg.substr(8));
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::stoi(arg.substr(9));
    if (arg.rfind("--rss-cases=", 0) == 0) rss_cases = std::stoi(arg.substr(12));
    if (arg.rfind("--ladder-points-per-decade=", 0) == 0) {
      ladder_points_per_decade = std::stoi(arg.substr(27));
    }
  }
  char dir_template[] = "/tmp/corvantide-worker-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::mt19937 shuffle(12345);
  std::vector<std::string> overhead_rows;
  std::printf("throughput, cases per second (medians over %d rounds; ratios paired per round)\n",
              rounds);
  std::printf("%-13s %s %6s %7s %10s %10s %10s %13s %12s %13s %8s\n", "workload", "W", "cases",
              "points", "floor_cps", "worker_cps", "batch_cps", "worker/floor", "batch/floor",
              "worker/batch", "failures");
  for (const Workload& workload : workloads(ladder_points_per_decade)) {
    if (!only.empty() && workload.name != only) continue;
    const std::string netlist = dir + "/" + workload.name + ".cir";
    write_file(netlist, workload.netlist);
    const int n = workload.name.rfind("ladder", 0) == 0 ? std::max(10, cases / 10) : cases;
    for (int threads : {1, 2}) {
      std::vector<std::unique_ptr<cvn::NgspiceWorkerSession>> sessions;
      for (int t = 0; t < threads; ++t) {
        cvn::NgspiceWorkerOptions options;
        options.netlist_path = netlist;
        options.worker_executable = worker;
        sessions.push_back(std::make_unique<cvn::NgspiceWorkerSession>(
            static_cast<std::uint64_t>(t), options, dir + "/slot" + std::to_string(t)));
        sessions.back()->start();
      }
      const std::size_t points = points_of(*sessions[0]);
      std::optional<cvn::Evaluator> evaluator;
      if (workload.batch_fixture) {
        cvn::EvaluatorOptions options;
        options.num_workers = threads;
        options.work_dir_base = dir + "/batch";
        options.timeout_seconds = 60;
        evaluator.emplace(cvn::make_ngspice_evaluator(options, cvn::NgspiceBuiltinTask::RC_AC));
      }
      std::vector<double> floors, workers, batches, worker_ratios, batch_ratios, worker_batch;
      int failures = 0;
      WorkerCosts costs;
      for (int round = 0; round < rounds; ++round) {
        std::vector<int> order = {0, 1};
        if (evaluator) order.push_back(2);
        std::shuffle(order.begin(), order.end(), shuffle);
        double floor = 0, fast = 0, batch = 0;
        for (int way : order) {
          if (way == 0) floor = run_floor(workload, threads, n, dir, &failures);
          if (way == 1) fast = run_worker(sessions, n, &failures, &costs);
          if (way == 2) batch = run_batch(*evaluator, threads, n, &failures);
        }
        floors.push_back(floor);
        workers.push_back(fast);
        worker_ratios.push_back(fast / floor);
        if (evaluator) {
          batches.push_back(batch);
          batch_ratios.push_back(batch / floor);
          worker_batch.push_back(fast / batch);
        }
      }
      auto cell = [&](const std::vector<double>& values, const char* format) {
        if (values.empty()) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, format, median(values));
        return std::string(text);
      };
      std::printf("%-13s %d %6d %7zu %10.1f %10.1f %10s %13.2f %12s %13s %8d\n",
                  workload.name.c_str(), threads, n, points, median(floors), median(workers),
                  cell(batches, "%.1f").c_str(), median(worker_ratios),
                  cell(batch_ratios, "%.2f").c_str(), cell(worker_batch, "%.2f").c_str(),
                  failures);
      std::fflush(stdout);

      const double round_trip = median(costs.round_trip);
      const double load = median(costs.load);
      const double run = median(costs.run);
      std::vector<double> own;
      for (std::size_t i = 0; i < costs.round_trip.size(); ++i) {
        own.push_back(costs.round_trip[i] - costs.load[i] - costs.run[i]);
      }
      const double per_case = static_cast<double>(costs.cases);
      char row[512];
      std::snprintf(row, sizeof row, "%-13s %d %13s %9s %9s %9s %9s %17s %17s %13s %11s %9s %9s %13s %15s",
                    workload.name.c_str(), threads, ms(round_trip).c_str(), ms(load).c_str(),
                    ms(run).c_str(), ms(median(costs.read)).c_str(),
                    ms(median(costs.cleanup)).c_str(),
                    ms(median(own)).c_str(), ms(round_trip - run).c_str(),
                    ms(costs.worker_cpu / static_cast<double>(costs.cases)).c_str(),
                    ms(costs.host_cpu / per_case).c_str(), ms(median(costs.load_cpu)).c_str(),
                    ms(median(costs.run_cpu)).c_str(),
                    ms(costs.ngspice_cpu / per_case).c_str(),
                    ms((costs.worker_cpu + costs.host_cpu - costs.ngspice_cpu) / per_case).c_str());
      overhead_rows.emplace_back(row);
    }
  }

  std::printf("\nworker cases, ms per case (medians over every case of every round)\n");
  std::printf("%-13s %s %13s %9s %9s %9s %9s %17s %17s %13s %11s %9s %9s %13s %15s\n", "workload",
              "W", "round_trip", "load", "run", "read", "cleanup", "own=rt-load-run", "rt-run", "worker_cpu", "host_cpu", "load_cpu", "run_cpu",
              "ngspice_cpu", "own_cpu");
  for (const std::string& row : overhead_rows) std::printf("%s\n", row.c_str());
  std::printf("(round_trip: run_with_output on the host; load, run: ngSpice_Circ and \"run\" "
              "inside the worker; read: finding the vectors; cleanup: "
              "destroy all, remcirc, after the result went out;\n"
              " cpu: per case, mean; ngspice_cpu: load and run as CPU time of the worker's thread; "
              "own_cpu: worker and host CPU beyond it)\n");

  if (rss_cases > 0) {
    const std::string netlist = dir + "/rss.cir";
    write_file(netlist, workloads(ladder_points_per_decade)[0].netlist);
    cvn::NgspiceWorkerOptions options;
    options.netlist_path = netlist;
    options.worker_executable = worker;
    options.recycle_after_cases = 0;  // one worker for all, to see its growth
    cvn::NgspiceWorkerSession session(0, options, dir + "/rss_slot");
    session.start();
    const pid_t pid = session.worker_pid();
    (void)session.run_with_output({{"r", 1000.0}}, std::chrono::seconds(60));
    const long start_kb = rss_kb(pid);
    std::vector<double> seconds;
    int failures = 0;
    for (int i = 0; i < rss_cases; ++i) {
      const auto begin = Clock::now();
      if (session.run_with_output({{"r", resistance_of(i)}}, std::chrono::seconds(60))
              .result.status != cvn::TaskStatus::SUCCESS) {
        ++failures;
      }
      seconds.push_back(seconds_since(begin));
    }
    const long end_kb = rss_kb(pid);
    const std::size_t window = std::min<std::size_t>(1000, seconds.size());
    double first = 0, last = 0;
    for (std::size_t i = 0; i < window; ++i) {
      first += seconds[i];
      last += seconds[seconds.size() - 1 - i];
    }
    std::printf("\nrss over %d rc_ac cases on one worker (pid unchanged: %s, failures %d): "
                "start %ld kB, end %ld kB (%.2f kB/case); mean ms/case first %zu: %.3f, "
                "last %zu: %.3f\n",
                rss_cases, session.worker_pid() == pid ? "yes" : "no", failures, start_kb, end_kb,
                static_cast<double>(end_kb - start_kb) / rss_cases, window,
                1e3 * first / static_cast<double>(window), window,
                1e3 * last / static_cast<double>(window));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
