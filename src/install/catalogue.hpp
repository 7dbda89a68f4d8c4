// What the installer can install: the runners, in the order of every
// listing, and the model families offered for each, per hardware tier.
// The data itself is in catalogue_data.cpp, one table to update when new
// models come out.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "install/hardware.hpp"
#include "install/step.hpp"

namespace harlune::install {

// One catalogue entry.
struct ModelRef {
  std::string Name;   // the model id as the runner knows it
  double SizeGB = 0;  // approximate download size (1 GB = 2^30 bytes); 0 = unknown
  bool operator==(const ModelRef&) const = default;
};

struct Family {
  std::string Name;                  // key typed on the command line, lower case
  std::vector<std::string> Aliases;  // other keys accepted for the family
  std::string Description;           // one-line catalogue text
  // The family's model per tier (indexed by Tier); a family may lack some.
  std::array<std::optional<ModelRef>, kTierCount> Models;

  // The model for `tier`, else the nearest smaller tier's, with true; when
  // the family has none that small, the smallest larger one with false.
  // No models at all: an empty ModelRef and false.
  std::pair<ModelRef, bool> Pick(Tier tier) const;
};

struct Runner {
  std::string Name;                  // key typed on the command line
  std::vector<std::string> Aliases;  // other keys accepted for the runner
  std::string Label;                 // human name, in the plan and messages
  std::string Description;           // one line, in the picker and the help listing
  std::string Homepage;              // the runner project's web page, printed in the plan
  std::span<const Family> Families;  // offered families; the first is the default
  bool PullsModels = false;  // the model is downloaded through the runner's API once it is up;
                             // otherwise the runner fetches it itself on first start
  std::string HealthPath;    // requested under the base URL to see whether it answers
  std::string Executable;    // its presence on the search path means installed; empty: not tested so
  std::string Container;     // the Docker container its docker method runs

  std::function<std::string(const EnvLookup&)> Base;  // the local base URL
  std::function<Result<Method>(const Env&)> Auto;     // the method "auto" stands for
  std::function<Result<std::vector<Step>>(const Env&, Method, const std::string& model)> Steps;
  std::function<Step(const Env&)> Start;  // starts an installed runner; empty when there is none
};

// The runners in listing order; the first is the default.
std::span<const Runner> Runners();
// The model families offered for each runner, in listing order.
std::span<const Family> OllamaFamilies();
std::span<const Family> LlamacppFamilies();

// The download size of a catalogue model, its name compared ignoring letter
// case, with true; 0 and false for a name in no family.
std::pair<double, bool> SizeOf(std::string_view name);

// What the command's single word names: a runner (families left empty) or an
// Ollama model family. Blanks around it and letter case do not matter; empty
// names the default runner. Runners are tried before families.
struct Resolved {
  const Runner* runner = nullptr;
  const Family* family = nullptr;  // null: the runner's default family
};
Result<Resolved> Resolve(std::string_view argument);

// The Ollama family keys except "default", in byte order.
std::vector<std::string> FamilyNames();
// The runner keys in listing order.
std::vector<std::string> RunnerNames();

}  // namespace harlune::install
