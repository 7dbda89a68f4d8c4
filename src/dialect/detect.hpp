// Dialect detection: asks a local model server, over plain GET requests,
// which model-API dialects it speaks and which models it offers. Detection
// keeps no state and sets no time limits of its own: the caller's HTTP client
// limits each request and the caller's context the whole detection. Any
// number of detections may share one client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace harlune::net {
class HttpClient;
}

namespace harlune::dialect {

// The outcome of one detection.
struct Result {
  // Dialects found, in detection order: ollama-native, openai, anthropic, gemini.
  std::vector<std::string> Dialects;
  // The model ids of every detected dialect, without empty ids or duplicates,
  // in ascending byte order.
  std::vector<std::string> Models;
  // The Ollama server's version; empty when Ollama was not found or did not say.
  std::string Version;

  bool Has(std::string_view dialect) const;
};

// The fixed key sent with the Anthropic-style model list request. Servers of
// that dialect refuse requests without the key header; the value is never
// checked by a local server, so a dummy is enough to learn the dialect.
inline constexpr std::string_view AnthropicCheckKey = "harlune-check";
inline constexpr std::string_view AnthropicCheckVersion = "2023-06-01";

// At most this much of a successful probe's body is read; a longer body is
// cut there (and then fails to decode).
inline constexpr std::size_t MaxProbeBody = 4 * 1024 * 1024;
// At most this much of a refused probe's body is read and dropped.
inline constexpr std::size_t MaxDiscardedBody = 4096;

// Probes `base` (a normalised base URL) for every dialect, or only for
// `force` when it names one, one request after another. nullopt when no
// dialect answered. Failures of any kind only mean that the dialect
// concerned is absent; a cancelled context makes the remaining requests
// fail at once, and so does a probe that ran into the client's time limit
// (the server is then taken as not answering).
asio::awaitable<std::optional<Result>> Detect(Context ctx, net::HttpClient& client, std::string base,
                                              std::string force = {});

// The models an Ollama server at `base` has loaded, in its order; empty on
// any failure.
asio::awaitable<std::vector<std::string>> OllamaLoaded(Context ctx, net::HttpClient& client, std::string base);

}  // namespace harlune::dialect
