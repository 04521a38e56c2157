/*
 * Checks cases against declared parameters, completes them with defaults and runs them on an
 * evaluator that is kept between runs. The constructor validates the options and fixes the
 * workspace path, but starts nothing. Parameters must be declared before the run that uses them,
 * because run normalizes its cases first and rejects unknown names. The evaluator is then created
 * if there is none, and its sessions serve later runs until cleanup drops it.
 */
#include "workflow/simulation.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/workspace.h"
#include "sessions/ngspice_session.h"
#include "sessions/spectre_session.h"

namespace cvn {

// The null factory means that evaluator() picks the sessions by simulator kind.
Simulation::Simulation(SimulationOptions options) : Simulation(std::move(options), nullptr) {}

Simulation::Simulation(SimulationOptions options, SessionFactory session_factory)
    : options_(std::move(options)), session_factory_(std::move(session_factory)) {
  // The checks read options_, not options, which has already been moved from.
  if (options_.netlist_path.empty()) {
    throw std::invalid_argument("netlist_path must not be empty");
  }
  if (options_.workers <= 0) throw std::invalid_argument("workers must be positive");
  if (options_.work_dir_base.empty()) {
    throw std::invalid_argument("work_dir_base must not be empty");
  }
  if (options_.timeout_seconds <= 0) {
    throw std::invalid_argument("timeout_seconds must be positive");
  }
  if (options_.restart_attempts < 0) {
    throw std::invalid_argument("restart_attempts must be >= 0");
  }
  // A value outside the enumeration could never pick its sessions.
  if (options_.simulator != SimulatorKind::SPECTRE &&
      options_.simulator != SimulatorKind::NGSPICE) {
    throw std::invalid_argument("unsupported simulator");
  }
  // The generated name is stored back into options_, so workspace_root_ and every evaluator
  // created later use the same directory name.
  if (options_.workspace_namespace.empty()) {
    options_.workspace_namespace = generate_workspace_namespace();
  }
  workspace_root_ = join_path(options_.work_dir_base, options_.workspace_namespace);
}

Simulation::Simulation(Simulation&&) noexcept = default;
Simulation& Simulation::operator=(Simulation&&) noexcept = default;
Simulation::~Simulation() = default;

void Simulation::add_parameter(std::string name, double default_value) {
  if (name.empty()) throw std::invalid_argument("parameter name must not be empty");
  if (!std::isfinite(default_value)) {
    throw std::invalid_argument("parameter default value must be finite: " + name);
  }
  // A second declaration is refused rather than replacing the first, so a default cannot change
  // once it is set.
  if (parameters_.count(name) != 0) {
    throw std::invalid_argument("parameter is already declared: " + name);
  }
  parameters_.emplace(std::move(name), ParameterDeclaration{true, default_value});
}

void Simulation::add_parameter(std::string name) {
  if (name.empty()) throw std::invalid_argument("parameter name must not be empty");
  if (parameters_.count(name) != 0) {
    throw std::invalid_argument("parameter is already declared: " + name);
  }
  // The 0.0 is only a filler: normalize_cases throws for a missing value before it would read the
  // default.
  parameters_.emplace(std::move(name), ParameterDeclaration{false, 0.0});
}

std::vector<Case> Simulation::normalize_cases(const std::vector<Case>& cases) const {
  std::vector<Case> normalized;
  normalized.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Always throws, so the code after a call to it runs only for good input. Cases are numbered
    // from 0 in the message.
    auto fail = [i](const char* detail, const std::string& name) {
      throw std::invalid_argument("simulation case " + std::to_string(i) + ": " + detail + name);
    };
    Case output;
    for (const auto& [name, value] : cases[i]) {
      if (parameters_.count(name) == 0) fail("undeclared parameter: ", name);
      if (!std::isfinite(value)) fail("parameter value must be finite: ", name);
      output.emplace_hint(output.end(), name, value);
    }
    // With r declared with default 1000 and c required, a case of c=1e-12 becomes c=1e-12, r=1000,
    // while a case of r=5 throws for the missing c. A given value wins over the default.
    for (const auto& [name, declaration] : parameters_) {
      if (output.count(name) != 0) continue;
      if (!declaration.has_default) fail("missing required parameter: ", name);
      output.emplace(name, declaration.default_value);
    }
    normalized.push_back(std::move(output));
  }
  return normalized;
}

Evaluator& Simulation::evaluator() { return evaluator(std::stop_token{}); }

Evaluator& Simulation::evaluator(std::stop_token start_stop) {
  // Once an evaluator exists, start_stop is ignored; it can interrupt only the start-up that
  // creates one.
  if (evaluator_) return *evaluator_;
  EvaluatorOptions evaluator_options;
  evaluator_options.netlist_path = options_.netlist_path;
  evaluator_options.num_workers = options_.workers;
  evaluator_options.work_dir_base = options_.work_dir_base;
  evaluator_options.workspace_namespace = options_.workspace_namespace;
  evaluator_options.result_format = options_.result_format;
  evaluator_options.timeout_seconds = options_.timeout_seconds;
  evaluator_options.restart_attempts = options_.restart_attempts;

  // A copy is handed over, so session_factory_ is still there to build another evaluator after
  // cleanup.
  SessionFactory factory = session_factory_;
  if (!factory) {
    factory = options_.simulator == SimulatorKind::NGSPICE
                  ? make_ngspice_session_factory(options_.ngspice_task)
                  : make_spectre_session_factory();
  }
  // If construction throws, evaluator_ stays empty and the next call tries again.
  evaluator_ = std::make_unique<Evaluator>(std::move(evaluator_options), std::move(factory),
                                           std::move(start_stop));
  return *evaluator_;
}

std::vector<SimulationResult> Simulation::run(const std::vector<Case>& cases) {
  return run(cases, std::stop_token{});
}

std::vector<SimulationResult> Simulation::run(const std::vector<Case>& cases,
                                              std::stop_token stop) {
  // An empty batch returns before evaluator() is reached, so it starts no sessions.
  if (cases.empty()) return {};
  // All cases are checked before the evaluator is touched, so one bad case stops the whole batch
  // without starting a simulator.
  const std::vector<Case> normalized = normalize_cases(cases);
  // The same token covers both a first start-up and the run itself, so a stop requested during
  // either is seen.
  std::vector<TaskResult> task_results = evaluator(stop).run(normalized, stop);
  std::vector<SimulationResult> results;
  results.reserve(task_results.size());
  for (TaskResult& task_result : task_results) results.emplace_back(std::move(task_result));
  return results;
}

void Simulation::cleanup() {
  if (!evaluator_) return;
  // Sessions are stopped before the evaluator is dropped. Options and declared parameters stay, so
  // a later run needs no new set-up.
  evaluator_->cleanup();
  evaluator_.reset();
}

Simulation make_simulation_for_session_factory(SimulationOptions options,
                                               SessionFactory session_factory) {
  // Refused here because the constructor would take an empty factory as a request for the built-in
  // sessions.
  if (!session_factory) throw std::invalid_argument("session factory is required");
  return Simulation(std::move(options), std::move(session_factory));
}

}  // namespace cvn
