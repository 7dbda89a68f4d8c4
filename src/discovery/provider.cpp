/*
 * Builds a provider's display label and the text key by which two provider lists are compared. The
 * manager signals subscribers only when sameProviders finds a difference, so a change in a field
 * that key() leaves out wakes nobody.
 */
#include "discovery/provider.hpp"

#include <algorithm>

#include "discovery/base_url.hpp"

namespace harlune::discovery {

namespace {
void appendJoined(std::string& out, const std::vector<std::string>& items, bool sorted) {
  std::vector<std::string> copy;
  const std::vector<std::string>* list = &items;
  // Loaded models come in the server's order, so "b","a" and "a","b" must both give "a,b"; the
  // copy is made only when sorting is needed.
  if (sorted && !std::is_sorted(items.begin(), items.end())) {
    copy = items;
    std::sort(copy.begin(), copy.end());
    list = &copy;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    out += (*list)[i];
  }
}
}  // namespace

std::string Provider::key() const {
  std::string out = ID;
  out += '|';
  appendJoined(out, Dialects, false);
  out += '|';
  appendJoined(out, Models, true);
  out += '|';
  appendJoined(out, Loaded, true);
  return out;
}

std::string providerLabel(bool ollama, std::string_view hint, std::string_view base) {
  std::string label = ollama ? "Ollama" : hint.empty() ? "model server" : std::string(hint);
  return label + " (" + hostPort(base) + ")";
}

bool sameProviders(std::span<const Provider> a, std::span<const Provider> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key() != b[i].key()) return false;
  }
  return true;
}

}  // namespace harlune::discovery
