// Per-case overhead of the Spectre path, measured on the test emulator in its
// trivial mode (no circuit computation), so the figures are those of the
// session: the start-up handshake, and cases per second with 1 and 2 workers.
//
// Run: build/cpp/bench/spectre_session_bench [cases_per_batch]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/evaluator.h"
#include "sessions/spectre_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so the caller's order survives the sort. The list must not be empty, and an
// even count gives the upper of the two middle values: of 10 starts, the sixth smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0 and is raised to 1.
  const int cases_per_batch = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // Two levels up from this source file's path as the compiler was given it, so the emulator is
  // looked up in the source tree and not beside the binary.
  const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path();
  const std::string emulator = (root / "tests/tools/spectre_emulator.py").string();
  ::setenv("CORVANTIDE_SPECTRE", emulator.c_str(), 1);
  ::setenv("CORVANTIDE_EMULATOR_TRIVIAL", "1", 1);

  // A writable array, because mkdtemp puts the generated name in place of the X's.
  char pattern[] = "/tmp/corvantide-spectre-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string netlist = dir + "/trivial.scs";
  // The temporary stream is closed at the end of this statement, so the netlist is on disk before
  // a session reads it.
  std::ofstream(netlist) << "simulator lang=spectre\nparameters r=1k\nR1 (a 0) resistor r=r\n"
                            "op dc\nopts options rawfmt=psfascii\n";

  cvn::EvaluatorOptions options;
  options.netlist_path = netlist;
  options.timeout_seconds = 30;
  options.work_dir_base = dir;

  // Start-up handshake: launch, banner, marker, circuit handle request.
  std::vector<double> handshakes_ms;
  std::vector<double> stops_ms;
  for (int i = 0; i < 10; ++i) {
    // A new session each round, so that each sample times a first start() and not a restart.
    cvn::SpectreSession session(0, options, dir + "/handshake");
    const auto begin = Clock::now();
    session.start();
    handshakes_ms.push_back(seconds_since(begin) * 1e3);
    const auto stop_begin = Clock::now();
    session.stop(true);
    stops_ms.push_back(seconds_since(stop_begin) * 1e3);
  }
  std::printf("start-up handshake: median %.1f ms (min %.1f, max %.1f) over %zu starts\n",
              median(handshakes_ms), *std::min_element(handshakes_ms.begin(), handshakes_ms.end()),
              *std::max_element(handshakes_ms.begin(), handshakes_ms.end()), handshakes_ms.size());
  std::printf("graceful stop (quit request): median %.1f ms\n", median(stops_ms));

  std::vector<cvn::Case> cases;
  // Each case gets its own r (1000, 1001, 1002, ...), so no two cases in a batch are equal.
  for (int i = 0; i < cases_per_batch; ++i) cases.push_back({{"r", 1e3 + i}});

  for (const int workers : {1, 2}) {
    // Both options must be set before the evaluator is built from them; the namespace differs for
    // each worker count.
    options.num_workers = workers;
    options.workspace_namespace = "workers_" + std::to_string(workers);
    cvn::Evaluator evaluator(options, cvn::make_spectre_session_factory());
    (void)evaluator.run(std::vector<cvn::Case>(cases.begin(), cases.begin() + 2 * workers));  // warm-up
    std::vector<double> rates;
    int failures = 0;
    for (int round = 0; round < 5; ++round) {
      const auto begin = Clock::now();
      const std::vector<cvn::TaskResult> results = evaluator.run(cases);
      const double elapsed = seconds_since(begin);
      for (const cvn::TaskResult& result : results) failures += result.status != cvn::TaskStatus::SUCCESS;
      // The rate covers the whole batch by wall clock: 200 cases in 0.5 s count as 400 cases/s,
      // printed below as 2.50 ms per case. With two workers that is not the time one case takes.
      rates.push_back(static_cast<double>(cases.size()) / elapsed);
    }
    std::printf("%d worker%s: median %.0f cases/s (%.2f ms per case), %zu batches of %d, %d failures\n",
                workers, workers == 1 ? "" : "s", median(rates), 1e3 / median(rates), rates.size(),
                cases_per_batch, failures);
  }

  std::error_code ignored;
  // With the error_code overload a failed removal does not throw, and the exit status stays 0.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
