// Throughput of the persistent ngspice worker against a spawn-and-wait floor.
//
// Workloads: RC AC (81 points), RC transient (1001 points) and a 600-stage RC
// ladder AC. For each, W = 1 and 2 threads run N cases each way, side by side
// in every round with the order of the ways shuffled: the floor (write the
// netlist with the case's values, start "ngspice -b", wait; no output read)
// and the worker backend (one NgspiceWorkerSession per thread, vectors
// returned). Medians over the rounds, paired ratio worker/floor throughput.
// --rss-cases=K then runs K RC AC cases on one worker and reports its RSS at
// the start and the end and the time per case over the first and last 1000.
//
//   ngspice_worker_bench --worker=<path> [--cases=200] [--rounds=3] [--rss-cases=10000]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sessions/ngspice_worker_session.h"
#include "sessions/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
  const char* name;
  std::string netlist;  // "@R@" stands for the case's resistance
};

std::string ladder(int stages) {
  std::string text = "ladder\n.param r=100\nV1 n0 0 dc 0 ac 1\n";
  for (int i = 1; i <= stages; ++i) {
    text += "R" + std::to_string(i) + " n" + std::to_string(i - 1) + " n" + std::to_string(i) +
            " {r}\nC" + std::to_string(i) + " n" + std::to_string(i) + " 0 1p\n";
  }
  return text + ".ac dec 20 1k 1g\n.end\n";
}

std::vector<Workload> workloads() {
  return {
      {"rc_ac", "rc ac\n.param r=1k\nV1 in 0 dc 0 ac 1\nR1 in out {r}\nC1 out 0 1n\n"
                ".ac dec 20 1 1e4\n.end\n"},
      {"rc_tran", "rc tran\n.param r=1k\nV1 in 0 pulse(0 1 0 1n 1n 1 2)\nR1 in out {r}\n"
                  "C1 out 0 1n\n.options interp\n.tran 1n 1u\n.end\n"},
      {"ladder600_ac", ladder(600)},
  };
}

std::string with_value(std::string netlist, double r) {
  const std::size_t at = netlist.find("r=");
  const std::size_t end = netlist.find('\n', at);
  return netlist.substr(0, at) + "r=" + std::to_string(r) + netlist.substr(end);
}

void write_file(const std::string& path, const std::string& text) {
  ::unlink(path.c_str());
  std::ofstream(path) << text;
}

double run_floor(const Workload& workload, int threads, int cases, const std::string& dir) {
  const auto begin = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string path = dir + "/floor" + std::to_string(t) + ".cir";
      for (int i = 0; i < cases; ++i) {
        write_file(path, with_value(workload.netlist, 1000.0 + i));
        cvn::process::SpawnOptions options;
        options.argv = {"ngspice", "-b", path};
        options.search_path = true;
        const cvn::process::SpawnResult spawned = cvn::process::spawn(options);
        if (spawned.pid > 0) (void)cvn::process::wait_blocking(spawned.pid);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return threads * cases / std::chrono::duration<double>(Clock::now() - begin).count();
}

double run_worker(std::vector<std::unique_ptr<cvn::NgspiceWorkerSession>>& sessions, int cases,
                  int* failures) {
  const auto begin = Clock::now();
  std::vector<std::thread> pool;
  std::vector<int> failed(sessions.size(), 0);
  for (std::size_t t = 0; t < sessions.size(); ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < cases; ++i) {
        const cvn::CaseOutput output =
            sessions[t]->run_with_output({{"r", 1000.0 + i}}, std::chrono::seconds(60));
        if (output.result.status != cvn::TaskStatus::SUCCESS) ++failed[t];
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  for (int f : failed) *failures += f;
  return static_cast<double>(sessions.size()) * cases /
         std::chrono::duration<double>(Clock::now() - begin).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long rss_kb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::string worker;
  int cases = 200;
  int rounds = 3;
  int rss_cases = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--worker=", 0) == 0) worker = arg.substr(9);
    if (arg.rfind("--cases=", 0) == 0) cases = std::stoi(arg.substr(8));
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::stoi(arg.substr(9));
    if (arg.rfind("--rss-cases=", 0) == 0) rss_cases = std::stoi(arg.substr(12));
  }
  char dir_template[] = "/tmp/corvantide-worker-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::mt19937 shuffle(12345);
  std::printf("workload W cases/thread floor_cps worker_cps ratio(worker/floor) failures\n");
  for (const Workload& workload : workloads()) {
    const std::string netlist = dir + "/" + workload.name + ".cir";
    write_file(netlist, workload.netlist);
    const int n = std::string(workload.name).rfind("ladder", 0) == 0 ? std::max(10, cases / 10) : cases;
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
      std::vector<double> floors, workers, ratios;
      int failures = 0;
      for (int round = 0; round < rounds; ++round) {
        std::vector<int> order = {0, 1};
        std::shuffle(order.begin(), order.end(), shuffle);
        double floor = 0, fast = 0;
        for (int way : order) {
          if (way == 0) floor = run_floor(workload, threads, n, dir);
          else fast = run_worker(sessions, n, &failures);
        }
        floors.push_back(floor);
        workers.push_back(fast);
        ratios.push_back(fast / floor);
      }
      std::printf("%s %d %d %.1f %.1f %.2f %d\n", workload.name, threads, n, median(floors),
                  median(workers), median(ratios), failures);
      std::fflush(stdout);
    }
  }

  if (rss_cases > 0) {
    cvn::NgspiceWorkerOptions options;
    options.netlist_path = dir + "/rc_ac.cir";
    options.worker_executable = worker;
    options.recycle_after_cases = 0;  // one worker for all, to see its growth
    cvn::NgspiceWorkerSession session(0, options, dir + "/rss_slot");
    session.start();
    const pid_t pid = session.worker_pid();
    (void)session.run_with_output({{"r", 1000.0}}, std::chrono::seconds(60));
    const long start_kb = rss_kb(pid);
    std::vector<double> seconds;
    for (int i = 0; i < rss_cases; ++i) {
      const auto begin = Clock::now();
      (void)session.run_with_output({{"r", 1000.0 + i}}, std::chrono::seconds(60));
      seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    const long end_kb = rss_kb(pid);
    const std::size_t window = std::min<std::size_t>(1000, seconds.size());
    double first = 0, last = 0;
    for (std::size_t i = 0; i < window; ++i) {
      first += seconds[i];
      last += seconds[seconds.size() - 1 - i];
    }
    std::printf("rss over %d rc_ac cases on one worker: start %ld kB, end %ld kB (%.2f kB/case); "
                "mean ms/case first %zu: %.3f, last %zu: %.3f\n",
                rss_cases, start_kb, end_kb,
                static_cast<double>(end_kb - start_kb) / rss_cases, window, 1e3 * first / static_cast<double>(window),
                window, 1e3 * last / static_cast<double>(window));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
