// CaseBatch on the real ngspice workers: vectors checked against the RC
// low-pass's transfer function, keep_files on disk, and a cancel that kills
// the running workers.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_batch/drain.h"
#include "support/child_processes.h"
#include "support/temp_dir.h"
#include "workflow/case_batch_factory.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;

const char* kRcAcNetlist = R"(rc low-pass
.param r=1k c=1n
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac dec 20 1 1e9
.end
)";

// By default ten million transient points: far longer than the test waits.
const char* kSlowTranNetlist = R"(rc charging
.param r=1k c=1p tstop=1e-6
V1 in 0 dc 1
R1 in out {r}
C1 out 0 {c}
.tran 1e-13 {tstop}
.end
)";

std::size_t entries_in(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// User plus system CPU time of a process, in clock ticks; -1 when it is gone.
long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The same for a worker and the processes it forked for its cases.
long tree_cpu_ticks(int pid) {
  long ticks = cpu_ticks(pid);
  if (ticks < 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (in >> child) {
    const long more = tree_cpu_ticks(child);
    if (more > 0) ticks += more;
  }
  return ticks;
}

class NgspiceWorkerBatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(testing::leftover_children(), "") << "a worker outlived its batch";
  }

  CaseBatchSettings settings(const char* netlist, std::int32_t workers, const std::string& keep) {
    CaseBatchSettings result;
    result.simulator = "ngspice";
    result.netlist_path = dir_.write("circuit.cir", netlist);
    result.workers = workers;
    result.work_dir = dir_.file("batch_" + keep);
    result.keep_files = keep;
    result.timeout_seconds = 120;
    result.worker_executable = CORVANTIDE_NGSPICE_WORKER_PATH;
    return result;
  }

  testing::TempDir dir_;
};

TEST_F(NgspiceWorkerBatchTest, RcLowPassFollowsItsTransferFunctionInEveryCase) {
  for (const std::string keep : {"none", "all"}) {
    SCOPED_TRACE(keep);
    std::unique_ptr<CaseBatch> batch = make_case_batch(settings(kRcAcNetlist, 2, keep));
    batch->start();
    EXPECT_EQ(case_batch_simulator_version(*batch).rfind("ngspice-", 0), 0u);
    std::vector<Case> cases;
    for (int i = 0; i < 12; ++i) cases.push_back({{"r", 1e3 * (1 + i)}, {"c", 1e-9}});
    batch->submit(cases);
    const std::vector<IndexedOutput> all = drain(*batch, 120s);
    ASSERT_EQ(all.size(), cases.size());
    std::set<std::size_t> seen;
    for (const IndexedOutput& one : all) {
      SCOPED_TRACE(one.index);
      EXPECT_TRUE(seen.insert(one.index).second);
      ASSERT_EQ(one.output.result.status, TaskStatus::SUCCESS) << one.output.result.message;
      ASSERT_FALSE(one.output.data.plots.empty());
      const Plot& ac = one.output.data.plots.front();
      const Vector* frequency = ac.find("frequency");
      const Vector* out = ac.find("out");
      ASSERT_NE(frequency, nullptr);
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(out->is_complex);
      const double rc = cases[one.index].at("r") * 1e-9;
      for (std::size_t k = 0; k < out->point_count(); ++k) {
        const double f = frequency->values[2 * k];
        const std::complex<double> expected = 1.0 / std::complex<double>(1.0, 2 * kPi * f * rc);
        const std::complex<double> got(out->values[2 * k], out->values[2 * k + 1]);
        ASSERT_LT(std::abs(got - expected), 1e-9) << "at " << f << " Hz";
      }
      // keep_files none: no folder of the case's own; all: its folder with the rawfile.
      if (keep == "none") {
        EXPECT_EQ(one.output.result.work_dir, "");
      } else {
        EXPECT_TRUE(fs::exists(fs::path(one.output.result.work_dir) / "case.raw"))
            << one.output.result.work_dir;
      }
    }
    std::size_t case_folders = 0;
    for (std::size_t slot = 0; slot < batch->slot_count(); ++slot) {
      case_folders += entries_in(fs::path(batch->slot_dir(slot)) / "cases");
    }
    EXPECT_EQ(case_folders, keep == "none" ? 0u : cases.size());
    batch->stop();
  }
}

TEST_F(NgspiceWorkerBatchTest, CancelKillsTheRunningWorkersAndTheSlotsRunTheNextBatch) {
  std::unique_ptr<CaseBatch> batch = make_case_batch(settings(kSlowTranNetlist, 2, "none"));
  batch->start();
  const std::vector<int> idle_workers = testing::child_processes();
  ASSERT_EQ(idle_workers.size(), 2u);
  batch->submit(std::vector<Case>(6, Case{}));
  // Both workers are busy with their first case once they (the processes
  // they run their cases in) burn CPU time.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(tree_cpu_ticks(idle_workers[0]) > 5 && tree_cpu_ticks(idle_workers[1]) > 5)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workers never got busy";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(batch->running());
  batch->cancel();
  EXPECT_FALSE(batch->running());
  EXPECT_TRUE(batch->wait_for(0ms).empty());  // the interrupted cases are not handed out
  for (const int pid : idle_workers) {
    EXPECT_TRUE(testing::process_is_gone(pid)) << "worker " << pid << " survived the cancel";
  }

  // The same slots run the next batch (a short transient) on fresh workers.
  batch->submit({{{"tstop", 1e-9}}, {{"tstop", 2e-9}}});
  const std::vector<IndexedOutput> next = drain(*batch, 120s);
  ASSERT_EQ(next.size(), 2u);
  for (const IndexedOutput& one : next) {
    EXPECT_EQ(one.output.result.status, TaskStatus::SUCCESS) << one.output.result.message;
  }
  batch->stop();
}

}  // namespace
}  // namespace cvn
