#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/enums.h"
#include "engine/evaluator.h"
#include "engine/simulator_session.h"
#include "workflow/simulation_result.h"
#include "workflow/version.h"

namespace cvn {

// How one simulation runs. The Python layer fills every field.
struct SimulationOptions {
  SimulatorKind simulator = SimulatorKind::SPECTRE;
  std::string netlist_path;          // netlist Spectre runs; required also for ngspice
  std::int32_t workers = 1;          // worker slots, one session each
  std::string work_dir_base;         // parent of the workspace directory
  std::string workspace_namespace;   // workspace directory name; generated when empty
  std::int32_t timeout_seconds = 60; // time limit of one case and of a Spectre start-up
  std::int32_t restart_attempts = 1; // Spectre retries after a transport failure
  ResultFormat result_format = ResultFormat::UNKNOWN;
  NgspiceBuiltinTask ngspice_task = NgspiceBuiltinTask::RC_AC;
};

// The workflow's entry point: declared parameters, case checking, and the
// evaluator created on first use. All errors in the caller's input throw
// std::invalid_argument before anything runs; failures of single cases come
// back inside their results.
class Simulation {
 public:
  struct ParameterDeclaration {
    bool has_default = false;
    double default_value = 0.0;
  };

  explicit Simulation(SimulationOptions options);
  // An injected factory replaces the choice of sessions by simulator kind.
  Simulation(SimulationOptions options, SessionFactory session_factory);
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  Simulation(Simulation&&) noexcept;
  Simulation& operator=(Simulation&&) noexcept;
  ~Simulation();

  [[nodiscard]] const SimulationOptions& options() const noexcept { return options_; }
  [[nodiscard]] const std::string& workspace_root() const noexcept { return workspace_root_; }

  void add_parameter(std::string name, double default_value);
  void add_parameter(std::string name);  // a required parameter

  // Checks each case against the declarations and fills in defaults.
  [[nodiscard]] std::vector<Case> normalize_cases(const std::vector<Case>& cases) const;
  // The evaluator, created (and its sessions started) on first use.
  Evaluator& evaluator();
  // One result per case, in case order.
  [[nodiscard]] std::vector<SimulationResult> run(const std::vector<Case>& cases);
  // As run, cancellable from another thread: once stop is requested no
  // further case starts and the running simulators are killed; their cases
  // end as TRANSPORT_FAILURE "interrupted ...", cases that never started as
  // EXCEPTION "not run: the batch was stopped". The sessions stay usable.
  [[nodiscard]] std::vector<SimulationResult> run(const std::vector<Case>& cases,
                                                  std::stop_token stop);
  // Stops every session and drops the evaluator; the next run starts new ones.
  void cleanup();

 private:
  // The evaluator, created on first use with a start-up that stop interrupts.
  Evaluator& evaluator(std::stop_token start_stop);

  SimulationOptions options_;
  std::string workspace_root_;
  std::map<std::string, ParameterDeclaration> parameters_;
  SessionFactory session_factory_;
  std::unique_ptr<Evaluator> evaluator_;
};

// A simulation on sessions of the caller's own; the factory must not be empty.
[[nodiscard]] Simulation make_simulation_for_session_factory(SimulationOptions options,
                                                             SessionFactory session_factory);

}  // namespace cvn
