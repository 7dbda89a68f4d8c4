/*
 * Filters a machine's response headers for the public side, then appends the relay's own guards,
 * so that a machine's values for those fields never stand beside them.
 */
#include "relay/public_answer.hpp"

#include <charconv>

#include "base/text.hpp"

namespace harlune::relay {

void AddOriginGuards(net::HeaderList& headers) {
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Content-Security-Policy", "sandbox");
}

net::HeaderList ResponseHeaders(const protocol::ResStart& head, std::optional<std::uint64_t>& length) {
  net::HeaderList out;
  for (const auto& [name, value] : head.Headers) {
    const std::string lower = text::to_lower(name);
    if (lower == "content-length") {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Only digits up to the very end count: "12, 12" stops at the comma and, like an overflowing
      // number, leaves `length` as the caller passed it.
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) length = n;
      continue;
    }
    if (lower == "set-cookie" || lower == "set-cookie2" || lower == "content-security-policy" ||
        lower == "x-content-type-options") {
      continue;
    }
    out.emplace_back(name, value);
  }
  AddOriginGuards(out);
  return out;
}

}  // namespace harlune::relay
