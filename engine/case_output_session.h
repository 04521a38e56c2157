#pragma once

// Sessions that return a case's vectors along with its result. The specified
// SimulatorSession returns a TaskResult only (its output stays in files); a
// CaseOutputSession is one of them too, so the specified pool and evaluator
// run it unchanged, and a pool over CaseOutput runs it with its data.

#include <chrono>

#include "core/case_data.h"
#include "core/task_result.h"
#include "engine/simulator_session.h"

namespace cvn {

// The result of one case and the vectors it produced. data is empty on failure,
// except for the log, which explains the failure.
struct CaseOutput {
  TaskResult result;
  CaseData data;
  double elapsed_seconds = 0.0;  // wall time of the run on its slot
};

class CaseOutputSession : public SimulatorSession {
 public:
  // Runs one case and keeps its vectors. Problems of the case are failure
  // results, never exceptions, as for run.
  [[nodiscard]] virtual CaseOutput run_with_output(const Case& parameters,
                                                   std::chrono::seconds timeout) = 0;

  [[nodiscard]] TaskResult run(const Case& parameters, std::chrono::seconds timeout) override {
    return run_with_output(parameters, timeout).result;
  }
};

}  // namespace cvn
