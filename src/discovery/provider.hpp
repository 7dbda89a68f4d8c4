// One local model server as discovery knows it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::discovery {

struct Provider {
  std::string ID;       // stable id derived from the base URL (ProviderID)
  std::string Label;    // kind of server and host, e.g. "Ollama (127.0.0.1:11434)"
  std::string BaseURL;  // normalised, without trailing "/"
  std::vector<std::string> Dialects;  // in detection order; never empty
  std::vector<std::string> Models;    // sorted, without duplicates; empty when none reported
  std::vector<std::string> Loaded;    // models an Ollama server holds in memory
  bool Manual = false;                // the URL was given by the user

  // What a change of the list is judged by: id, dialects, models and loaded
  // models (the latter two in sorted order). Label, base URL and the manual
  // flag do not take part.
  std::string key() const;
};

// The display label of a server found at `base`: "Ollama" for an Ollama
// server, else the candidate's hint, else "model server"; then the host and
// port in parentheses.
std::string providerLabel(bool ollama, std::string_view hint, std::string_view base);

// Same length and equal keys position by position.
bool sameProviders(std::span<const Provider> a, std::span<const Provider> b);

}  // namespace harlune::discovery
