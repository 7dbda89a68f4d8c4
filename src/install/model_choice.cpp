/*
 * Turns a machine's hardware tier into a model name, size and reason, letting a requested name
 * override the catalogue.
 */
#include "install/model_choice.hpp"

namespace harlune::install {

std::pair<std::string, double> SuggestModel(const Hardware& hw) {
  auto [model, fits] = OllamaFamilies().front().Pick(TierFor(hw));
  return {model.Name, model.SizeGB};
}

ModelChoice SelectModel(const Runner& runner, const Family* family, const Hardware& hw, std::string_view model) {
  ModelChoice choice;
  choice.Tier = TierFor(hw);
  if (!model.empty()) {
    choice.Name = std::string(model);
    choice.SizeGB = SizeOf(model).first;
    choice.Reason = "set with --model";
    return choice;
  }
  // With a null family, runner.Families must not be empty, since front() needs a first element.
  const Family& from = family ? *family : runner.Families.front();
  auto [picked, fits] = from.Pick(choice.Tier);
  choice.Name = picked.Name;
  choice.SizeGB = picked.SizeGB;
  choice.Reason = std::string(TierName(choice.Tier)) + " tier for " + hw.Describe();
  // An empty pick gets no slowness note; Run stops on the empty Name instead.
  if (!fits && !picked.Name.empty()) {
    choice.Reason += "; this family has no smaller model, so it may run slowly on this machine";
  }
  return choice;
}

}  // namespace harlune::install
