// Text an agent sends that ends up in the relay's log (its machine name, an
// error message that belongs to no stream): bounded in length, harmless on a
// terminal, and, for the warnings an agent can trigger at will, limited in
// rate, so that one connection cannot flood the log or fill the disk under
// it. Pure logic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harlune::relay {

// The most bytes of an agent's text that reach the log.
inline constexpr std::size_t kAgentTextBytes = 200;

// `text` cut to at most `maxBytes` bytes, never inside a UTF-8 sequence,
// with a note of its full length when it was cut; then made terminal-safe
// (control characters and hidden code points escaped).
std::string AgentText(std::string_view text, std::size_t maxBytes = kAgentTextBytes);

// How many warnings one connection may put in the log per window: the first
// `perWindow` of a window are written, the next one is replaced by a note
// that further ones are suppressed, the rest of the window is dropped. The
// first line of the next window says how many were dropped.
class WarningLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kPerWindow = 5;
  static constexpr std::chrono::minutes kWindow{1};

  // An empty `now` reads the steady clock.
  explicit WarningLimit(Clock now = {}, int perWindow = kPerWindow,
                        std::chrono::steady_clock::duration window = kWindow);

  // The log line for a warning `message` (already made safe to print) under
  // `prefix` ("agent box: "), or nothing while warnings are suppressed.
  std::optional<std::string> Line(std::string_view prefix, std::string_view message);

 private:
  Clock now_;
  int perWindow_;
  std::chrono::steady_clock::duration window_;
  std::optional<std::chrono::steady_clock::time_point> windowStart_;
  int taken_ = 0;              // lines written in this window, the note included
  std::uint64_t dropped_ = 0;  // warnings not written in this window
};

}  // namespace harlune::relay
