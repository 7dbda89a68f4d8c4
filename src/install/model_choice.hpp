// Choosing the model to download for a runner, a family and a machine.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "install/catalogue.hpp"
#include "install/hardware.hpp"

namespace harlune::install {

struct ModelChoice {
  std::string Name;   // empty when nothing fits
  double SizeGB = 0;  // 0 when unknown
  install::Tier Tier = install::Tier::Small;  // always the machine's tier, wherever the model came from
  std::string Reason;       // shown to the user
};

// The default Ollama family's model for this machine: name and size; an
// empty name when the family has none.
std::pair<std::string, double> SuggestModel(const Hardware& hw);

// The requested model when one was given (any name; its catalogue size when
// it has one); otherwise the pick of `family` (null: the runner's default
// family) for the machine's tier, with the reason for the choice.
ModelChoice SelectModel(const Runner& runner, const Family* family, const Hardware& hw, std::string_view model);

}  // namespace harlune::install
