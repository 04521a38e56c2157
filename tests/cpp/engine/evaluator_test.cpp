/*
 * Drives Evaluator with a fake simulator session to check directory names, case results,
 * construction errors and the life cycle. The factory hands one session to each worker slot, the
 * session bumps shared counters when started or stopped, and the "x" of a case decides whether its
 * run returns or throws. Sessions hold the log by reference, so a log is declared before the
 * evaluators that use it and outlives them.
 */
#include "engine/evaluator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/workspace.h"
#include "support/exception_text.h"

namespace cvn {
namespace {

using testing::what_of;

// Counts what the engine does with it; its result carries the case's "x" and
// can be told to leave work_dir empty or to throw.
struct SessionLog {
  // Atomic, so that sessions may be started and stopped from different threads. A graceful stop
  // raises both stop counters, so stops is at least graceful_stops.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> graceful_stops{0};
};

class CountingSession : public SimulatorSession {
 public:
  CountingSession(std::uint64_t id, std::string work_dir, SessionLog& log, bool fail_start)
      : id_(id), work_dir_(std::move(work_dir)), log_(log), fail_start_(fail_start) {}
  // Destruction counts as one more graceful stop. A session that was stopped and then destroyed
  // adds 2, which is why tests that destroy sessions compare with "at least".
  ~CountingSession() override { stop(true); }

  void start() override {
    // Counted before the throw, so starts includes the attempts that fail.
    ++log_.starts;
    if (fail_start_) throw std::runtime_error("cannot start session " + std::to_string(id_));
  }

  TaskResult run(const Case& parameters, std::chrono::seconds timeout) override {
    // The value of x picks the outcome: -1 throws a standard exception, -2 throws an int, -3
    // succeeds with an empty work_dir and other values succeed with a directory of their own. A
    // case without x counts as 0.
    const double x = parameters.count("x") ? parameters.at("x") : 0.0;
    if (x == -1.0) throw std::runtime_error("session broke");
    if (x == -2.0) throw 42;  // not a standard exception
    TaskResult result =
        TaskResult::success(x == -3.0 ? "" : work_dir_ + "/own",
                            "x=" + std::to_string(x) + ";timeout=" + std::to_string(timeout.count()));
    return result;
  }

  void stop(bool graceful) noexcept override {
    ++log_.stops;
    if (graceful) ++log_.graceful_stops;
  }
  std::uint64_t worker_id() const noexcept override { return id_; }
  const std::string& work_dir() const noexcept override { return work_dir_; }

 private:
  std::uint64_t id_;
  std::string work_dir_;
  SessionLog& log_;
  bool fail_start_;
};

// Slot ids start at 0, so the default of -1 matches none and every session starts. The log is
// captured by reference and must outlive the factory.
SessionFactory counting_factory(SessionLog& log, int failing_slot = -1) {
  return [&log, failing_slot](std::uint64_t id, const EvaluatorOptions&, const std::string& dir) {
    return std::make_unique<CountingSession>(id, dir, log,
                                             static_cast<int>(id) == failing_slot);
  };
}

// An empty ns makes the evaluator generate a namespace of its own.
EvaluatorOptions options_for(int workers, std::string ns = "ns") {
  EvaluatorOptions options;
  options.num_workers = workers;
  options.work_dir_base = "base";
  options.workspace_namespace = std::move(ns);
  return options;
}

TEST(JoinPath, Table) {
  struct Row {
    const char* a;
    const char* b;
    const char* expected;
  };
  // A slash is added only between two non-empty parts when the first does not end in one. The
  // second part is taken as it is: a leading slash stays, giving "a//b", and ".." is not resolved.
  const Row rows[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"},   {"", "b", "b"},
      {"a", "", "a"},    {"a", "/b", "a//b"}, {"./a", "../b", "./a/../b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " + " + row.b);
    EXPECT_EQ(join_path(row.a, row.b), row.expected);
  }
}

TEST(WorkspaceNamespace, CountsUpPerCallWithThePid) {
  const std::string prefix = "eval_" + std::to_string(::getpid()) + "_";
  const std::string first = generate_workspace_namespace();
  const std::string second = generate_workspace_namespace();
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  ASSERT_EQ(second.rfind(prefix, 0), 0u);
  // The counter is shared by the whole process, so its start depends on which tests ran earlier.
  // Only the step is checked: if the first name ends in 4, the second ends in 5.
  EXPECT_EQ(std::stoull(second.substr(prefix.size())),
            std::stoull(first.substr(prefix.size())) + 1);
}

TEST(Evaluator, GeneratedNamespacesDifferOnlyInTheCounter) {
  SessionLog log;
  Evaluator a(options_for(1, ""), counting_factory(log));
  Evaluator b(options_for(1, ""), counting_factory(log));
  EXPECT_NE(a.workspace_root(), b.workspace_root());
  EXPECT_EQ(a.workspace_root().rfind("base/eval_" + std::to_string(::getpid()) + "_", 0), 0u);
}

TEST(Evaluator, WorkerDirectoriesHaveNoLeadingZeros) {
  SessionLog log;
  Evaluator three(options_for(3), counting_factory(log));
  EXPECT_EQ(three.worker_work_dirs(),
            (std::vector<std::string>{"base/ns/worker_0", "base/ns/worker_1", "base/ns/worker_2"}));
  Evaluator twelve(options_for(12), counting_factory(log));
  const auto dirs = twelve.worker_work_dirs();
  ASSERT_EQ(dirs.size(), 12u);
  EXPECT_EQ(dirs[0], "base/ns/worker_0");
  // Twelve workers reach two digits. The list is in numeric slot order, so worker_10 stands at
  // index 10 and not right after worker_1 as text sorting would put it.
  EXPECT_EQ(dirs[10], "base/ns/worker_10");
  EXPECT_EQ(dirs[11], "base/ns/worker_11");
}

TEST(Evaluator, RunsCasesInOrderAndTurnsExceptionsIntoResults) {
  SessionLog log;
  EvaluatorOptions options = options_for(2);
  options.timeout_seconds = 7;
  Evaluator evaluator(options, counting_factory(log));
  // Construction alone starts the sessions; no separate start call is needed before run.
  EXPECT_EQ(log.starts, 2);
  const std::vector<Case> cases = {{{"x", 1.0}}, {{"x", -1.0}}, {{"x", -2.0}}, {{"x", -3.0}},
                                   {{"x", 5.0}}};
  const auto results = evaluator.run(cases);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].status, TaskStatus::SUCCESS);
  // std::to_string prints six decimals, as in "x=1.000000", so the tests look for the beginning of
  // that text.
  EXPECT_NE(results[0].detail.find("x=1.0"), std::string::npos);
  EXPECT_NE(results[0].detail.find("timeout=7"), std::string::npos);
  EXPECT_EQ(results[1].status, TaskStatus::EXCEPTION);
  EXPECT_EQ(results[1].message, "session broke");
  EXPECT_EQ(results[2].status, TaskStatus::EXCEPTION);
  EXPECT_EQ(results[2].message, "unknown exception");
  for (int i : {1, 2}) {
    // Either of the two workers may take a given case, so both directories are accepted. A failed
    // case still names the one it ran in.
    const std::string& dir = results[static_cast<std::size_t>(i)].work_dir;
    EXPECT_TRUE(dir == "base/ns/worker_0" || dir == "base/ns/worker_1") << dir;
  }
  // An empty work_dir is filled with the slot's directory; a set one is kept.
  EXPECT_TRUE(results[3].work_dir == "base/ns/worker_0" || results[3].work_dir == "base/ns/worker_1");
  EXPECT_NE(results[4].work_dir.find("/own"), std::string::npos);
  EXPECT_NE(results[4].detail.find("x=5.0"), std::string::npos);
}

TEST(Evaluator, ConstructionErrors) {
  SessionLog log;
  EXPECT_EQ(what_of([&] { Evaluator(options_for(0), counting_factory(log)); }),
            "num_workers must be positive");
  EXPECT_EQ(what_of([&] { Evaluator(options_for(-3), counting_factory(log)); }),
            "num_workers must be positive");
  EXPECT_EQ(what_of([&] { Evaluator(options_for(2), nullptr); }), "session factory is required");
  EXPECT_EQ(what_of([&] {
              // The factory itself is valid here but yields no session, which is reported
              // differently from passing no factory at all.
              Evaluator(options_for(2), [](std::uint64_t, const EvaluatorOptions&,
                                           const std::string&) { return nullptr; });
            }),
            "session factory returned null");
}

TEST(Evaluator, FailingSessionStopsAllAndFailsConstruction) {
  SessionLog log;
  EXPECT_EQ(what_of([&] { Evaluator(options_for(3), counting_factory(log, 1)); }),
            "cannot start session 1");
  // Slot 1 fails, yet slots 0 and 2 are started as well. Each of the three is then stopped, the
  // failed one included, before the error leaves the constructor.
  EXPECT_EQ(log.starts, 3);
  EXPECT_GE(log.graceful_stops, 3);
}

TEST(Evaluator, CleanupReloadAndMove) {
  SessionLog log;
  Evaluator evaluator(options_for(2), counting_factory(log));
  evaluator.cleanup();
  // Exactly one stop for each session: cleanup does not destroy them, as that would add two more
  // from their destructors.
  EXPECT_EQ(log.stops, 2);
  EXPECT_EQ(what_of([&] { (void)evaluator.run({{{"x", 1.0}}}); }),
            "ordered concurrent pool has not been started");
  evaluator.reload_workers();
  // Two starts from construction and two from the reload.
  EXPECT_EQ(log.starts, 4);
  EXPECT_EQ(evaluator.run({{{"x", 1.0}}}).at(0).status, TaskStatus::SUCCESS);

  Evaluator moved(std::move(evaluator));
  // The moved-from evaluator has lost its pool but still accepts calls. An empty run returns
  // nothing and does not look for the pool, while a run with a case throws.
  EXPECT_TRUE(evaluator.run({}).empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(what_of([&] { (void)evaluator.run({{{"x", 1.0}}}); }),
            "evaluator has no simulator pool");
  EXPECT_EQ(what_of([&] { evaluator.reload_workers(); }), "evaluator has no simulator pool");
  EXPECT_TRUE(evaluator.worker_work_dirs().empty());
  EXPECT_EQ(moved.run({{{"x", 2.0}}}).size(), 1u);

  SessionLog other_log;
  Evaluator target(options_for(1, "other"), counting_factory(other_log));
  target = std::move(moved);
  EXPECT_GE(other_log.stops, 1);  // the target's previous sessions were shut down
  // The target had 1 worker and takes over the 2 that were first built for evaluator and passed on
  // through moved.
  EXPECT_EQ(target.worker_work_dirs().size(), 2u);
}

}  // namespace
}  // namespace cvn
