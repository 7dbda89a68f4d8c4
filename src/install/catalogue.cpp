#include "install/catalogue.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace harlune::install {

std::pair<ModelRef, bool> Family::Pick(Tier tier) const {
  for (int t = static_cast<int>(tier); t >= 0; --t) {
    if (Models[t]) return {*Models[t], true};
  }
  for (const auto& model : Models) {
    if (model) return {*model, false};
  }
  return {ModelRef{}, false};
}

namespace {

// Whether `typed` equals the catalogue name `name` under simple Unicode case
// folding. Catalogue names are ASCII, and the only other characters that fold
// onto ASCII letters are the Kelvin sign (k) and the long s (s).
bool fold_equal(std::string_view typed, std::string_view name) {
  auto lower = [](unsigned c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
  size_t i = 0;
  for (char want : name) {
    unsigned cp = 0;
    const size_t len = i < typed.size() ? text::utf8_decode(typed, i, cp) : 0;
    if (len == 0) return false;
    i += len;
    const unsigned w = lower(static_cast<unsigned char>(want));
    if (lower(cp) == w || (cp == 0x212A && w == 'k') || (cp == 0x017F && w == 's')) continue;
    return false;
  }
  return i == typed.size();
}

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
        if (model && fold_equal(name, model->Name)) return {model->SizeGB, model->SizeGB > 0};
      }
    }
  }
  return {0, false};
}

Result<Resolved> Resolve(std::string_view argument) {
  const std::string key = text::to_lower(text::trim(argument));
  auto runners = Runners();
  if (key.empty()) return Resolved{&runners.front(), nullptr};
  for (const Runner& runner : runners) {
    if (names(runner.Name, runner.Aliases, key)) return Resolved{&runner, nullptr};
  }
  for (const Family& family : OllamaFamilies()) {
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
