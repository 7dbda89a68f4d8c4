/*
 * Answers questions from the tables behind Runners, OllamaFamilies and LlamacppFamilies. Resolve
 * turns the command's word into pointers into those tables, Pick turns a tier into a model, and
 * SizeOf goes back from a model name to its size. The pointers in a Resolved are borrowed and stay
 * valid because the tables have static storage.
 */
#include "install/catalogue.hpp"

#include <algorithm>

#include "base/case_fold.hpp"
#include "base/text.hpp"

namespace harlune::install {

std::pair<ModelRef, bool> Family::Pick(Tier tier) const {
  // Goes down first, so a larger model is taken only when nothing smaller exists. For gpt-oss,
  // XLarge falls to the Large cell with true; Medium finds nothing below, and the second loop
  // returns that same cell with false.
  for (int t = static_cast<int>(tier); t >= 0; --t) {
    if (Models[t]) return {*Models[t], true};
  }
  for (const auto& model : Models) {
    if (model) return {*model, false};
  }
  return {ModelRef{}, false};
}

namespace {

bool names(const std::string& name, const std::vector<std::string>& aliases, std::string_view key) {
  return name == key || std::find(aliases.begin(), aliases.end(), key) != aliases.end();
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace

std::pair<double, bool> SizeOf(std::string_view name) {
  for (auto families : {OllamaFamilies(), LlamacppFamilies()}) {
    for (const Family& family : families) {
      for (const auto& model : family.Models) {
        // An entry of size 0 (unknown) yields false, just like a name not found.
        if (model && text::equal_fold_unicode(name, model->Name)) return {model->SizeGB, model->SizeGB > 0};
      }
    }
  }
  return {0, false};
}

Result<Resolved> Resolve(std::string_view argument) {
  // Only the argument is lowered, so table keys must be lower case to match.
  const std::string key = text::to_lower(text::trim(argument));
  auto runners = Runners();
  if (key.empty()) return Resolved{&runners.front(), nullptr};
  for (const Runner& runner : runners) {
    if (names(runner.Name, runner.Aliases, key)) return Resolved{&runner, nullptr};
  }
  for (const Family& family : OllamaFamilies()) {
    // Skipped so that typing "default" ends in the error below.
    if (family.Name == "default") continue;
    if (names(family.Name, family.Aliases, key)) return Resolved{&runners.front(), &family};
  }
  return fail(Error::make("unknown runner or model family " + text::quote(argument) + " (runners: " +
                          join(RunnerNames(), ", ") + "; model families: " + join(FamilyNames(), ", ") + ")"));
}

std::vector<std::string> FamilyNames() {
  std::vector<std::string> out;
  for (const Family& family : OllamaFamilies()) {
    if (family.Name != "default") out.push_back(family.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> RunnerNames() {
  std::vector<std::string> out;
  for (const Runner& runner : Runners()) out.push_back(runner.Name);
  return out;
}

}  // namespace harlune::install
