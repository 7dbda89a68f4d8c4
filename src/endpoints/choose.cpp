/*
 * Picks the endpoint to serve from a listing and prepares listings for display. Choose matches a
 * given slug first against the default alias and then against the slugs; without one, the number
 * of enabled custom endpoints decides. Results are copies, so they stay valid after the caller's
 * list is gone.
 */
#include "endpoints/choose.hpp"

#include <algorithm>

#include "base/case_fold.hpp"
#include "base/text.hpp"
#include "endpoints/errors.hpp"

namespace harlune::endpoints {

namespace {

// The slug that always names the workspace's default endpoint.
constexpr std::string_view kDefaultAlias = "default";

}  // namespace

std::optional<Endpoint> Default(std::span<const Endpoint> endpoints) {
  for (const Endpoint& e : endpoints) {
    if (e.IsDefault) return e;
  }
  return std::nullopt;
}

std::vector<Endpoint> Custom(std::span<const Endpoint> endpoints) {
  std::vector<Endpoint> out;
  for (const Endpoint& e : endpoints) {
    if (e.Enabled && !e.IsDefault) out.push_back(e);
  }
  return out;
}

Result<Choice> Choose(std::span<const Endpoint> endpoints, std::string_view slug) {
  if (!slug.empty()) {
    if (text::equal_fold(slug, kDefaultAlias)) {
      if (auto d = Default(endpoints)) return Choice{*d, {}};
      // No default endpoint: an endpoint whose slug is "default" may still match.
    }
    // Walks the unfiltered list, so a disabled endpoint or the default one can also be named by
    // its own slug.
    for (const Endpoint& e : endpoints) {
      if (e.Slug == slug || text::equal_fold_unicode(e.Slug, slug)) return Choice{e, {}};
    }
    return fail(notFoundError(std::string(slug), std::vector<Endpoint>(endpoints.begin(), endpoints.end())));
  }

  std::vector<Endpoint> custom = Custom(endpoints);
  // The default endpoint does not count here: a default plus "a" picks "a", while a default plus
  // "a" and "b" asks the user.
  if (custom.size() == 1) {
    // Built before the endpoint is moved out below, since its slug can't be relied on afterwards.
    std::string notice = "Using endpoint " + custom.front().Slug + " (only one)";
    return Choice{std::move(custom.front()), std::move(notice)};
  }
  if (custom.size() > 1) return fail(pickNeededError(std::move(custom)));
  if (auto d = Default(endpoints)) return Choice{*d, {}};
  return fail(Error::make("the server returned no endpoints for this workspace"));
}

std::vector<Endpoint> Sorted(std::span<const Endpoint> endpoints) {
  std::vector<Endpoint> out(endpoints.begin(), endpoints.end());
  std::stable_sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) {
    // Equal flags must fall through to the slugs; answering true for two defaults would break the
    // strict ordering that the sort requires.
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    return a.Slug < b.Slug;  // std::string compares bytes as unsigned char
  });
  return out;
}

std::string SlugList(std::span<const Endpoint> endpoints) {
  std::string out;
  for (const Endpoint& e : endpoints) {
    if (!out.empty()) out += ", ";
    out += e.Slug;
    if (e.IsDefault) out += " (default; alias \"default\")";
  }
  return out;
}

}  // namespace harlune::endpoints
