// The install plan: the runner's state and the commands that bring it up,
// decided before anything on the machine changes.
#pragma once

#include <string>
#include <vector>

#include "install/catalogue.hpp"
#include "install/model_choice.hpp"
#include "install/step.hpp"

namespace harlune::install {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "installed, not running";
inline constexpr std::string_view kStatusMissing = "not installed";

struct Plan {
  const install::Runner* Runner = nullptr;
  install::Method Method = install::Method::Auto;  // the concrete method when the plan installs
  std::string Status;                              // one of the kStatus texts
  std::string Base;                                // the runner's local base URL
  std::vector<Step> Steps;                         // possibly none
  ModelChoice Model;
  bool PullsModels = false;  // the model is downloaded through the runner's API afterwards
  // Set when the runner will serve a model of its own instead of Model (a
  // server that fetched its model when it was first started, and is running
  // or reused): why, and what to do to get Model.
  std::string KeptModel;
};

// The plan for `runner`: nothing to run when it is running, its start step
// when it is installed and can be started, else the install steps of
// `method` ("auto" replaced by the runner's choice). Only reads `env`.
Result<Plan> BuildPlan(const Env& env, const Runner& runner, Method method, const ModelChoice& choice, bool running,
                       bool installed, const std::string& base);

}  // namespace harlune::install
