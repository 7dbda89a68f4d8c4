// What the discovery manager is built with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"

namespace harlune::net {
class HttpClient;
}

namespace harlune::discovery {

// The limit of each probe request when Options.Timeout is zero.
inline constexpr std::chrono::milliseconds DefaultProbeTimeout{1500};
// The host probed on the well-known ports when Options.Host is empty.
inline constexpr std::string_view DefaultHost = "127.0.0.1";

struct Options {
  std::vector<std::string> Manual;  // provider URLs given by the user
  bool NoDiscover = false;          // probe only the Manual URLs
  std::string Dialect;              // dialect forced on the Manual URLs; empty for none
  std::string Host;                 // host probed on the well-known ports
  // When set, replaces the well-known port table (even when empty); such
  // candidates carry no hint.
  std::optional<std::vector<int>> Ports;
  std::string OllamaHost;                 // the value of OLLAMA_HOST
  std::chrono::milliseconds Timeout{0};  // limit of each probe request; DefaultProbeTimeout when zero
  std::shared_ptr<net::HttpClient> Client;  // client for all probes; the manager builds one when null
};

// The raw value of OLLAMA_HOST, empty when unset.
std::string OllamaHostFromEnv(const EnvLookup& env = process_env);

}  // namespace harlune::discovery
