#include "install/plan.hpp"

namespace harlune::install {

Result<Plan> BuildPlan(const Env& env, const Runner& runner, Method method, const ModelChoice& choice, bool running,
                       bool installed, const std::string& base) {
  Plan plan;
  plan.Runner = &runner;
  plan.Base = base;
  plan.Model = choice;
  plan.PullsModels = runner.PullsModels;
  if (running) {
    plan.Status = kStatusRunning;
    return plan;
  }
  if (installed && runner.Start) {
    plan.Status = kStatusStopped;
    plan.Steps.push_back(runner.Start(env));
    return plan;
  }
  plan.Status = kStatusMissing;
  if (method == Method::Auto) {
    auto picked = runner.Auto(env);
    if (!picked) return fail(picked.error());
    method = *picked;
  }
  auto steps = runner.Steps(env, method, choice.Name);
  if (!steps) return fail(steps.error());
  plan.Method = method;
  plan.Steps = std::move(*steps);
  return plan;
}

}  // namespace harlune::install
