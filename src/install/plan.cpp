#include "install/plan.hpp"

namespace harlune::install {

namespace {

// A runner that fetches its model when it is first started keeps that model:
// a server already running, or an existing container started again, serves
// what it was started or created with, whatever the choice is now.
std::string keptModel(const Env& env, const Runner& runner, const std::string& model, bool running,
                      const std::string& base) {
  if (runner.PullsModels) return {};
  if (!runner.Container.empty() && env.Containers.contains(runner.Container)) {
    return "the existing " + runner.Container + " container keeps the model it was created with; `docker rm -f " +
           runner.Container + "` to use " + model;
  }
  if (running) {
    return "the server already running at " + base + " keeps the model it was started with; stop it to use " + model;
  }
  return {};
}

}  // namespace

Result<Plan> BuildPlan(const Env& env, const Runner& runner, Method method, const ModelChoice& choice, bool running,
                       bool installed, const std::string& base) {
  Plan plan;
  plan.Runner = &runner;
  plan.Base = base;
  plan.Model = choice;
  plan.PullsModels = runner.PullsModels;
  plan.KeptModel = keptModel(env, runner, choice.Name, running, base);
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
