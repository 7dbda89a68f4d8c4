// The base URLs one scan probes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discovery/options.hpp"

namespace harlune::discovery {

struct candidate {
  std::string base;  // normalised base URL
  std::string hint;  // the kind of server expected there; may be empty
  bool manual = false;
};

struct wellKnownPort {
  int port;
  std::string_view hint;
};
// Ports local model servers listen on by default, probed in this order.
inline constexpr wellKnownPort WellKnownPorts[] = {
    {11434, "Ollama"},
    {1234, "LM Studio"},
    {8000, "vLLM"},
    {8080, "llama.cpp / LocalAI"},
    {5000, "text-generation-webui"},
    {7860, "text-generation-webui"},
    {1337, "Jan"},
    {5001, "KoboldCpp"},
};

// The Ollama server's default port, used when OLLAMA_HOST names none.
inline constexpr int OllamaDefaultPort = 11434;

// The manual URLs (those that normalise), then unless NoDiscover the
// OLLAMA_HOST address and the host on each well-known port (or on
// `opts.Ports`). The first occurrence of a base wins.
std::vector<candidate> candidates(const Options& opts);

}  // namespace harlune::discovery
