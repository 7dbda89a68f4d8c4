// URL recognition and the two forms of the tunnel server's address.
#include "config/config.hpp"
#include "config/internal.hpp"

#include "base/text.hpp"

namespace harlune::config {

namespace {
constexpr std::string_view kConnectPath = "/v1/agent/connect";
}

bool LooksLikeURL(std::string_view t) {
  std::string s = text::to_lower(text::trim(t));
  for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"}) {
    if (s.starts_with(scheme)) return true;
  }
  return false;
}

std::string swapScheme(std::string_view s, bool toWebSocket) {
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(kConnectPath)) s.remove_suffix(kConnectPath.size());
  struct Swap {
    std::string_view from, to;
    bool forWebSocket;  // applies when asking for the WebSocket form
  };
  // Order matters: only the first matching scheme counts.
  static constexpr Swap swaps[] = {
      {"wss://", "https://", false}, {"ws://", "http://", false}, {"https://", "wss://", true}, {"http://", "ws://", true}};
  for (const Swap& swap : swaps) {
    if (!s.starts_with(swap.from)) continue;
    if (swap.forWebSocket != toWebSocket) break;  // already in the asked form
    return std::string(swap.to) + std::string(s.substr(swap.from.size()));
  }
  return std::string(s);
}

std::string HTTPBase(std::string_view server) { return swapScheme(server, false); }

std::string WSURL(std::string_view server) { return swapScheme(server, true) + std::string(kConnectPath); }

}  // namespace harlune::config
