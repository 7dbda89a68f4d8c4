// What the relay reads from public callers: their credentials in headers and
// the query, the headers it passes on to an agent, and the dialect of the
// route. The input is header lines ("Name: value"), an empty line, the query
// and, on the next line, the decoded path. No key may reach the agent.
#include "fuzz_target.hpp"
#include "relay/api_dialect.hpp"
#include "relay/caller_auth.hpp"
#include "relay/routing.hpp"

using namespace harlune;

static bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

FUZZ_TARGET(relay_caller) {
  fuzz::Reader in{input};
  net::HeaderList headers;
  for (std::string_view line = in.next(); !line.empty() && !in.rest.empty(); line = in.next()) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::string_view query = in.next();
  std::string_view path = in.rest;

  relay::PresentedKeys(headers, query);
  for (const auto& [name, values] : relay::RelayedHeaders(headers)) {
    for (std::string_view secret : {"authorization", "x-api-key", "x-goog-api-key", "cookie", "host"}) {
      FUZZ_CHECK(!sameName(name, secret), name + " is passed on");
    }
  }
  std::string rest = relay::QueryWithoutKey(query);
  FUZZ_CHECK(relay::PresentedKeys({}, rest).empty(), rest + " still presents a key");
  FUZZ_CHECK(relay::QueryWithoutKey(rest) == rest, rest);

  std::string_view dialect = relay::RouteDialect(path, headers);
  FUZZ_CHECK(dialect.empty() || dialect == "openai" || dialect == "anthropic" || dialect == "gemini" ||
                 dialect == "ollama-native",
             std::string(dialect));
  FUZZ_CHECK(relay::ModelMatches(path, path), std::string(path));
}
