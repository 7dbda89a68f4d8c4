// Choosing the endpoint to serve from a workspace's listing, and the orders
// and texts in which endpoints are shown. Pure functions on lists; no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "endpoints/endpoint.hpp"

namespace harlune::endpoints {

struct Choice {
  endpoints::Endpoint Endpoint;
  std::string Notice;  // for the user; empty unless the rule chose on its own
};

// Chooses from `endpoints` in the server's order (not sorted).
// With a slug: "default" in any letter case names the first default
// endpoint (when there is one); otherwise the first endpoint whose slug
// equals `slug` under Unicode simple case folding; else NotFoundError. The
// chosen endpoint may be disabled: the caller decides.
// Without a slug: the only enabled custom endpoint (with the notice
// "Using endpoint <slug> (only one)"); PickNeededError when there are
// several; else the default endpoint, enabled or not; else an error.
Result<Choice> Choose(std::span<const Endpoint> endpoints, std::string_view slug);

// The first endpoint marked IsDefault.
std::optional<Endpoint> Default(std::span<const Endpoint> endpoints);
// The enabled endpoints that are not the default, in order.
std::vector<Endpoint> Custom(std::span<const Endpoint> endpoints);

// A copy in display order: the default endpoint first, then by slug (byte
// order); equal keys keep the server's order.
std::vector<Endpoint> Sorted(std::span<const Endpoint> endpoints);

// The slugs joined by ", ", the default one followed by
// ` (default; alias "default")`.
std::string SlugList(std::span<const Endpoint> endpoints);

}  // namespace harlune::endpoints
