// CaseBatch on small in-test sessions: the engine under test is the batch
// (indices, streaming, cancel, keep_files, failures), not a simulator.

#include "engine/case_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "case_batch/drain.h"
#include "engine/case_snapshot.h"
#include "netlist/netlist_parameters.h"
#include "support/exception_text.h"
#include "support/temp_dir.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::what_of;

// The netlist whose parameters the cases use; the fake sessions never read it.
constexpr const char* kNetlist =
    "fake circuit\n"
    ".param a=1 fail=0 boom=0 sleep_ms=0 folder=0 slot_dir=0\n"
    ".end\n";

// What the fake sessions did, shared by all slots.
struct Journal {
  // Atomic because the slots count from their own threads while the test thread polls. runs counts
  // runs begun, running those in progress, interrupts_seen those cut short.
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<int> interrupts_seen{0};
};

// A missing parameter reads as 0, so a case lists only the switches it wants to turn on.
double value_of(const Case& parameters, const std::string& name) {
  const auto it = parameters.find(name);
  return it == parameters.end() ? 0.0 : it->second;
}

// A CaseOutputSession whose behaviour each case chooses through its parameters:
// fail (SIMULATION_FAILED with a log), boom (throws), sleep_ms (waits that
// long or until interrupted), folder (result in a cases/<n> folder of its own),
// slot_dir (result names the slot folder itself). Its one plot holds a.
class FakeSession final : public CaseOutputSession, public Interruptible {
 public:
  // snapshots_ is built from the member work_dir_, since the argument has been moved from by then;
  // this relies on work_dir_ being declared before snapshots_. The journal is held by reference
  // and must outlive the session.
  FakeSession(std::uint64_t id, std::string work_dir, Journal& journal)
      : id_(id), work_dir_(std::move(work_dir)), journal_(journal), snapshots_(work_dir_) {}

  void start() override { fs::create_directories(work_dir_); }
  void stop(bool) noexcept override {}
  [[nodiscard]] std::uint64_t worker_id() const noexcept override { return id_; }
  [[nodiscard]] const std::string& work_dir() const noexcept override { return work_dir_; }

  // Called from another thread than the run. The flag changes under the mutex, so the run cannot
  // miss it between testing the predicate and going to sleep. Outside a run the call does nothing.
  void interrupt() noexcept override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!in_run_) return;
      interrupted_ = true;
    }
    changed_.notify_all();
  }

  CaseOutput run_with_output(const Case& parameters, std::chrono::seconds) override {
    ++journal_.runs;
    ++journal_.running;
    // Lowers the running count on all ways out: the interrupted return, the failure return,
    // success and the exceptions.
    struct Leave {
      Journal& journal;
      ~Leave() { --journal.running; }
    } leave{journal_};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      in_run_ = true;
      // Cleared at the start so that an earlier interrupt cannot end this run. The wait below
      // releases the mutex, which is what lets interrupt() in.
      interrupted_ = false;
      changed_.wait_for(lock, std::chrono::milliseconds(static_cast<long>(
                                  value_of(parameters, "sleep_ms"))),
                        [this] { return interrupted_; });
      in_run_ = false;
      // An interrupt takes precedence: boom, folder and fail are looked at only after this point,
      // so an interrupted run creates no folder of its own.
      if (interrupted_) {
        ++journal_.interrupts_seen;
        CaseOutput output;
        output.result = TaskResult::failure(TaskStatus::TRANSPORT_FAILURE, work_dir_,
                                            "interrupted: fake", 0);
        return output;
      }
    }
    if (value_of(parameters, "boom") != 0.0) throw std::runtime_error("fake session blew up");
    // Without the folder switch the result names the slot folder itself, so slot_dir needs no
    // branch here. The batch has to recognise that path and must not delete it.
    std::string folder = work_dir_;
    if (value_of(parameters, "folder") != 0.0) {
      std::string error;
      if (!snapshots_.create(&folder, &error)) throw std::runtime_error(error);
      std::ofstream(folder + "/out.txt") << "output\n";
    }
    CaseOutput output;
    output.data.log = "fake log line\n";
    if (value_of(parameters, "fail") != 0.0) {
      output.result = TaskResult::failure(TaskStatus::SIMULATION_FAILED, folder, "fake failure", 1);
      return output;
    }
    output.result = TaskResult::success(folder, "");
    Plot plot;
    plot.name = "fake";
    // The value of a is the case's fingerprint: a test can tell from it whether an output belongs
    // to the index it came with.
    plot.vectors.push_back(Vector{"a", "notype", false, {value_of(parameters, "a")}});
    output.data.plots.push_back(std::move(plot));
    return output;
  }

 private:
  std::uint64_t id_;
  std::string work_dir_;
  Journal& journal_;
  CaseSnapshots snapshots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool in_run_ = false;
  bool interrupted_ = false;
};

class CaseBatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<CaseBatch> make_batch(std::int32_t workers, KeepFiles keep = KeepFiles::NONE,
                                        const std::string& folder = "batch") {
    CaseBatchOptions options;
    options.netlist_path = dir_.write("fake.cir", kNetlist);
    options.workers = workers;
    options.work_dir = dir_.file(folder);
    options.keep_files = keep;
    // The netlist is parsed once, when the lambda is created, and the declared parameters live
    // inside it; later checks reuse them.
    options.check_case = [declared = read_netlist_parameters(kNetlist, SimulatorKind::NGSPICE)](
                             const Case& values) { check_case_parameters(values, declared); };
    // Captures the fixture to reach its journal, so a batch must not outlive the test object. The
    // tests hold their batches as locals, which are destroyed before the fixture's members.
    SessionFactory factory = [this](std::uint64_t id, const EvaluatorOptions&,
                                    const std::string& work_dir) {
      return std::make_unique<FakeSession>(id, work_dir, journal_);
    };
    // The reader stays empty because FakeSession delivers its plots itself.
    return std::make_unique<CaseBatch>(options, factory, CaseFolderReader{});
  }

  // The call has to be qualified: inside the class the member hides the free function of the same
  // name.
  static std::vector<IndexedOutput> drain(CaseBatch& batch) { return cvn::drain(batch, 60s); }

  // Polls until the condition holds and gives up after 30 s, so a missed event fails the test
  // instead of hanging it.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  testing::TempDir dir_;
  Journal journal_;
};

TEST_F(CaseBatchTest, EveryCaseComesOnceWithItsIndexAndItsOwnData) {
  auto batch = make_batch(3);
  std::vector<Case> cases;
  for (int i = 0; i < 60; ++i) {
    // The sleeps run through 0, 2, 4, 1, 3 ms, so with three slots the cases can finish in another
    // order than they were submitted.
    cases.push_back({{"a", 100.0 + i}, {"sleep_ms", static_cast<double>((i * 7) % 5)}});
  }
  batch->submit(cases);
  const std::vector<IndexedOutput> all = drain(*batch);
  ASSERT_EQ(all.size(), cases.size());
  std::set<std::size_t> seen;
  for (const IndexedOutput& one : all) {
    SCOPED_TRACE(one.index);
    EXPECT_TRUE(seen.insert(one.index).second) << "handed out twice";
    ASSERT_EQ(one.output.result.status, TaskStatus::SUCCESS) << one.output.result.message;
    ASSERT_EQ(one.output.data.plots.size(), 1u);
    // Ties data to index: the output with index 17 must hold 117, whichever slot ran it and
    // whenever it arrived.
    EXPECT_EQ(one.output.data.plots[0].vectors.at(0).values.at(0), 100.0 + static_cast<double>(one.index));
    EXPECT_GE(one.output.elapsed_seconds, 0.0);
  }
  EXPECT_EQ(batch->finished_count(), cases.size());
  EXPECT_TRUE(batch->wait_for(0ms).empty());  // nothing comes twice

  // The slots take the next batch, and its count starts again.
  batch->submit({{{"a", 5}}});
  const auto next = drain(*batch);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].index, 0u);
  EXPECT_EQ(batch->finished_count(), 1u);
}

TEST_F(CaseBatchTest, AWaiterForSeveralCasesGetsThemTogetherOrWhatIsLeftAtTheEnd) {
  auto batch = make_batch(2);
  std::vector<Case> cases;
  for (int i = 0; i < 9; ++i) cases.push_back({{"a", 1.0 * i}, {"sleep_ms", 5}});
  batch->submit(cases);
  // Four at a time: no wake-up per case; the last call gets the one left once the batch ends.
  std::vector<std::size_t> sizes;
  std::size_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (taken < cases.size() && std::chrono::steady_clock::now() < deadline) {
    // May return more than four when further cases have finished meanwhile, so nine cases can come
    // as 4, 4, 1 or as 5, 4.
    const std::size_t got = batch->wait_for(30s, 4).size();
    sizes.push_back(got);
    taken += got;
  }
  ASSERT_EQ(taken, cases.size());
  // Leaves out the last call, which may return fewer. Writing k + 1 < size() also avoids an
  // unsigned underflow when sizes is empty.
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_GE(sizes[k], 4u) << k;
  EXPECT_TRUE(batch->wait_for(0ms, 4).empty());
  // A waiter for more than will come returns once the batch ends.
  batch->submit({{{"a", 1}}});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(batch->wait_for(30s, 100).size(), 1u);
  // Far below the 30 s limit, which shows that the end of the batch woke the waiter and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(CaseBatchTest, BadCasesAreRejectedBeforeAnythingRuns) {
  struct Row {
    const char* name;
    std::vector<Case> cases;
    std::string message;
  };
  // The bad case comes last, behind valid ones. Since the run count must still be 0 afterwards,
  // the whole list has to be checked before the first case starts.
  const Row rows[] = {
      {"unknown name", {{{"a", 1}}, {{"a", 2}}, {{"a", 3}, {"zeta", 1}}},
       "case 2: unknown parameter: zeta; the netlist declares: a, fail, boom, sleep_ms, folder, "
       "slot_dir"},
      {"not finite", {{{"a", 1}}, {{"a", std::numeric_limits<double>::infinity()}}},
       "case 1: parameter a is not finite: inf"},
  };
  auto batch = make_batch(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(what_of([&] { batch->submit(row.cases); }), row.message);
    EXPECT_FALSE(batch->running());
  }
  EXPECT_EQ(journal_.runs, 0);
}

TEST_F(CaseBatchTest, SubmitWhileRunningIsAnError) {
  auto batch = make_batch(1);
  batch->submit({{{"sleep_ms", 60000}}});
  // Waits until the case is really inside the session, so the second submit meets a batch that is
  // busy and not one about to start.
  ASSERT_TRUE(eventually([&] { return journal_.running == 1; }));
  EXPECT_EQ(what_of([&] { batch->submit({{{"a", 1}}}); }), "a batch is still running");
  batch->cancel();
  // Holds right after the call, so cancel() may return only when the running case has ended.
  EXPECT_FALSE(batch->running());
}

TEST_F(CaseBatchTest, NextBatchMaySubmitAsSoonAsTheLastCaseIsTaken) {
  auto batch = make_batch(2);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    batch->submit(std::vector<Case>(3, Case{{"a", 1}}));
    std::size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Deliberately does not ask running(): once the third case has been taken, the next submit
    // must be accepted at once. Twenty rounds give a race between handing out the last case and
    // ending the batch a chance to show.
    while (taken < 3 && std::chrono::steady_clock::now() < deadline) {
      taken += batch->wait_for(100ms).size();
    }
    ASSERT_EQ(taken, 3u);
  }
  EXPECT_EQ(drain(*batch).size(), 0u);
}

TEST_F(CaseBatchTest, CancelKillsRunningCasesStartsNoOtherAndKeepsThoseFinishedBefore) {
  auto batch = make_batch(2);
  // Four quick cases, then slow ones that only an interrupt ends.
  std::vector<Case> cases(4, Case{{"a", 1}});
  // Fills indices 4 to 29 with ten-minute cases, far longer than the test waits.
  cases.resize(30, Case{{"sleep_ms", 600000}});
  batch->submit(cases);
  // Fixes the state before the cancel: four cases finished and both slots inside a slow one. That
  // makes the expected counts exact, 4 + 2 = 6 runs and 2 interrupts.
  ASSERT_TRUE(eventually([&] { return batch->finished_count() == 4 && journal_.running == 2; }));
  batch->cancel();
  EXPECT_FALSE(batch->running());
  EXPECT_EQ(journal_.interrupts_seen, 2);
  EXPECT_EQ(journal_.runs, 6);  // no case started after the cancel
  // The cases that finished before the cancel are still handed out; the
  // interrupted ones are not.
  std::vector<IndexedOutput> delivered = batch->wait_for(0ms);
  ASSERT_EQ(delivered.size(), 4u);
  std::vector<std::size_t> indices;
  for (const IndexedOutput& one : delivered) indices.push_back(one.index);
  // Two slots finish the quick cases in no fixed order, so the indices are sorted before
  // comparing.
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(batch->finished_count(), 4u);
  batch->cancel();  // idempotent

  // The slots are usable for the next batch.
  batch->submit({{{"a", 7}}, {{"a", 8}}});
  const auto next = drain(*batch);
  ASSERT_EQ(next.size(), 2u);
  for (const IndexedOutput& one : next) EXPECT_EQ(one.output.result.status, TaskStatus::SUCCESS);
}

TEST_F(CaseBatchTest, CasesEndedByACancelLeaveNoFolderEvenWhenFailuresAreKept) {
  auto batch = make_batch(2, KeepFiles::FAILED);
  // An interrupted run comes back as TRANSPORT_FAILURE, which KeepFiles::FAILED would keep if it
  // were treated like an ordinary failure.
  batch->submit(std::vector<Case>(6, Case{{"sleep_ms", 600000}}));
  ASSERT_TRUE(eventually([&] { return journal_.running == 2; }));
  batch->cancel();
  EXPECT_EQ(journal_.interrupts_seen, 2);
  EXPECT_TRUE(batch->wait_for(0ms).empty());
  for (std::size_t slot = 0; slot < batch->slot_count(); ++slot) {
    // Even the parent folder for kept cases must be absent, not merely empty.
    EXPECT_FALSE(fs::exists(fs::path(batch->slot_dir(slot)) / kSnapshotFolder));
  }
  // A failure of the next batch is kept again.
  batch->submit({{{"fail", 1}}});
  const auto next = drain(*batch);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(next[0].output.result.work_dir) / "case.log"));
}

TEST_F(CaseBatchTest, ThrowingSessionGivesAnExceptionResultAndTheBatchGoesOn) {
  auto batch = make_batch(1);
  // With a single worker, the third case has to run on the slot whose session has just thrown.
  batch->submit({{{"a", 1}}, {{"boom", 1}}, {{"a", 3}}});
  std::vector<IndexedOutput> all = drain(*batch);
  ASSERT_EQ(all.size(), 3u);
  // Sorted so that all[k] is the result of case k.
  std::sort(all.begin(), all.end(),
            [](const IndexedOutput& x, const IndexedOutput& y) { return x.index < y.index; });
  EXPECT_EQ(all[0].output.result.status, TaskStatus::SUCCESS);
  EXPECT_EQ(all[1].output.result.status, TaskStatus::EXCEPTION);
  EXPECT_EQ(all[1].output.result.message, "fake session blew up");
  EXPECT_EQ(all[1].output.result.work_dir, "");  // keep_files none keeps nothing
  EXPECT_EQ(all[2].output.result.status, TaskStatus::SUCCESS);
}

TEST_F(CaseBatchTest, KeepFilesDecidesWhichCaseFoldersStay) {
  // OWN_FOLDER is the one the session made for its case. NEW_FAILED_FOLDER is one the batch makes
  // for a failure that has none, either because the result named the slot folder or because the
  // session threw. NOTHING also requires an empty work_dir in the result.
  enum class Kept { NOTHING, OWN_FOLDER, NEW_FAILED_FOLDER };
  struct Row {
    const char* name;
    KeepFiles keep;
    Case parameters;
    Kept kept;
  };
  const Row rows[] = {
      {"none: a success's folder goes", KeepFiles::NONE, {{"folder", 1}}, Kept::NOTHING},
      {"none: a failure's folder goes", KeepFiles::NONE, {{"folder", 1}, {"fail", 1}},
       Kept::NOTHING},
      {"none: the slot folder is never removed", KeepFiles::NONE, {{"slot_dir", 1}},
       Kept::NOTHING},
      {"failed: a success's folder goes", KeepFiles::FAILED, {{"folder", 1}}, Kept::NOTHING},
      {"failed: a failure keeps its folder", KeepFiles::FAILED, {{"folder", 1}, {"fail", 1}},
       Kept::OWN_FOLDER},
      {"failed: a failure without a folder gets one", KeepFiles::FAILED, {{"fail", 1}},
       Kept::NEW_FAILED_FOLDER},
      {"failed: an exception gets one", KeepFiles::FAILED, {{"boom", 1}},
       Kept::NEW_FAILED_FOLDER},
      {"all: a success keeps its folder", KeepFiles::ALL, {{"folder", 1}}, Kept::OWN_FOLDER},
      {"all: a success without a folder names none", KeepFiles::ALL, {{"a", 1}}, Kept::NOTHING},
      {"all: a failure without a folder gets one", KeepFiles::ALL, {{"fail", 1}},
       Kept::NEW_FAILED_FOLDER},
  };
  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A work folder per row, so folders kept by an earlier row do not enter the count and the name
    // failed_0 is free again.
    auto batch = make_batch(1, row.keep, "batch_" + std::to_string(row_number++));
    batch->submit({row.parameters});
    const std::vector<IndexedOutput> all = drain(*batch);
    ASSERT_EQ(all.size(), 1u);
    const TaskResult& result = all[0].output.result;
    const fs::path slot = batch->slot_dir(0);
    EXPECT_TRUE(fs::is_directory(slot));
    const fs::path cases = slot / kSnapshotFolder;
    std::size_t folders = 0;
    // The folder may not exist at all, and directory_iterator would throw on a missing path.
    if (fs::exists(cases)) {
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(cases)) ++folders;
    }
    switch (row.kept) {
      case Kept::NOTHING:
        EXPECT_EQ(result.work_dir, "");
        EXPECT_EQ(folders, 0u);
        break;
      case Kept::OWN_FOLDER:
        EXPECT_EQ(fs::path(result.work_dir).parent_path(), cases);
        EXPECT_TRUE(fs::exists(fs::path(result.work_dir) / "out.txt"));
        EXPECT_EQ(folders, 1u);
        break;
      case Kept::NEW_FAILED_FOLDER:
        // The batch has a single case and a new work folder, so the name ends in 0.
        EXPECT_EQ(fs::path(result.work_dir), cases / "failed_0");
        EXPECT_EQ(folders, 1u);
        break;
    }
    const bool failed = result.status != TaskStatus::SUCCESS;
    const fs::path log = fs::path(result.work_dir) / "case.log";
    // Only kept failures get a case.log, with the message and the parameters for a later look. A
    // success that keeps its folder must not have one.
    if (failed && row.kept != Kept::NOTHING) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NE(text.str().find("message: " + result.message), std::string::npos) << text.str();
      EXPECT_NE(text.str().find("parameters: "), std::string::npos);
    } else if (!result.work_dir.empty()) {
      EXPECT_FALSE(fs::exists(log));
    }
    batch->stop();
  }
}

// A session that keeps its output only in files, as Spectre does.
class FileOnlySession final : public SimulatorSession {
 public:
  explicit FileOnlySession(std::string work_dir) : work_dir_(std::move(work_dir)) {}
  void start() override {}
  TaskResult run(const Case& parameters, std::chrono::seconds) override {
    // to_string prints six decimals, so a = 2 gives a path ending in /2.000000. The folder is
    // never created; the test's reader works on the path text alone.
    return TaskResult::success(work_dir_ + "/" + std::to_string(value_of(parameters, "a")), "");
  }
  void stop(bool) noexcept override {}
  [[nodiscard]] std::uint64_t worker_id() const noexcept override { return 0; }
  [[nodiscard]] const std::string& work_dir() const noexcept override { return work_dir_; }

 private:
  std::string work_dir_;
};

TEST_F(CaseBatchTest, SessionsWithoutOutputGetTheirPlotsFromTheReader) {
  CaseBatchOptions options;
  options.netlist_path = dir_.write("fake.cir", kNetlist);
  options.work_dir = dir_.file("batch");
  SessionFactory factory = [](std::uint64_t, const EvaluatorOptions&, const std::string& work_dir) {
    return std::make_unique<FileOnlySession>(work_dir);
  };
  // Stands in for parsing result files: it fails for a = 2 and otherwise returns one plot named
  // after the last path component, which shows that the reader was given the session's result
  // folder.
  CaseFolderReader reader = [](const std::string& folder) -> Result<std::vector<Plot>> {
    if (folder.find("/2.0") != std::string::npos) {
      return make_error<std::vector<Plot>>(ResultStatus::PARSE_ERROR, "bad file in " + folder);
    }
    Plot plot;
    plot.name = folder.substr(folder.rfind('/') + 1);
    return make_ok(std::vector<Plot>{plot});
  };
  CaseBatch batch(options, factory, reader);
  batch.submit({{{"a", 1}}, {{"a", 2}}});
  std::vector<IndexedOutput> all = drain(batch);
  ASSERT_EQ(all.size(), 2u);
  std::sort(all.begin(), all.end(),
            [](const IndexedOutput& x, const IndexedOutput& y) { return x.index < y.index; });
  EXPECT_EQ(all[0].output.result.status, TaskStatus::SUCCESS);
  ASSERT_EQ(all[0].output.data.plots.size(), 1u);
  EXPECT_EQ(all[0].output.data.plots[0].name, "1.000000");
  // The session itself reported success; the reader's error has to turn that into a failed case
  // without affecting the other one.
  EXPECT_EQ(all[1].output.result.status, TaskStatus::SIMULATION_FAILED);
  // rfind with position 0 tests for a prefix; the remainder holds a temporary path that differs
  // between runs.
  EXPECT_EQ(all[1].output.result.message.rfind("failed to read the case's results: bad file in ", 0),
            0u)
      << all[1].output.result.message;
}

TEST_F(CaseBatchTest, ConstructionErrors) {
  struct Row {
    const char* name;
    std::function<void(CaseBatchOptions&)> change;
    std::string message;
  };
  // Each row spoils one setting of otherwise valid options, so the message can only come from that
  // setting.
  const Row rows[] = {
      {"no workers", [](CaseBatchOptions& o) { o.workers = 0; }, "workers must be positive"},
      {"no work_dir", [](CaseBatchOptions& o) { o.work_dir.clear(); },
       "work_dir must not be empty"},
      {"no time limit", [](CaseBatchOptions& o) { o.timeout_seconds = 0; },
       "timeout_seconds must be positive"},
      {"no netlist", [](CaseBatchOptions& o) { o.netlist_path.clear(); },
       "netlist_path must not be empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaseBatchOptions options;
    options.netlist_path = dir_.write("fake.cir", kNetlist);
    options.work_dir = dir_.file("batch");
    row.change(options);
    SessionFactory factory = [this](std::uint64_t id, const EvaluatorOptions&,
                                    const std::string& work_dir) {
      return std::make_unique<FakeSession>(id, work_dir, journal_);
    };
    // The error has to come from the constructor: neither start() nor submit() is called here.
    EXPECT_EQ(what_of([&] { CaseBatch batch(options, factory, CaseFolderReader{}); }),
              row.message);
  }
  EXPECT_EQ(what_of([] { (void)parse_keep_files("some"); }),
            "keep_files must be \"none\", \"failed\" or \"all\": some");
}

}  // namespace
}  // namespace cvn
