/*
 * Checks the header rules as plain functions, with no server or event loop. Requests lose a wider
 * set of names than responses do, and names are matched without regard to case, then spelled
 * canonically.
 */
#include "proxy/headers.hpp"

#include <gtest/gtest.h>

namespace harlune::proxy {
namespace {

TEST(HeaderRules, NeverForwardedSetsIgnoreCase) {
  const std::pair<const char*, bool> requestCases[] = {
      {"Connection", true},   {"KEEP-ALIVE", true},         {"proxy-authenticate", true},
      {"Proxy-Authorization", true}, {"proxy-connection", true}, {"TE", true},
      {"Trailer", true},      {"transfer-ENCODING", true},  {"Upgrade", true},
      {"HOST", true},         {"content-length", true},     {"X-Token", true},
      {"cOOkie", true},       {"Authorization", false},     {"Content-Type", false},
      {"X-Api-Key", false},   {"Accept-Encoding", false},   {"Set-Cookie", false},
      {"x-tokens", false},    {"", false},
  };
  // Whole names are compared: "x-tokens" passes although "X-Token" is dropped, and "Set-Cookie"
  // passes although "Cookie" is not.
  for (const auto& [name, dropped] : requestCases) EXPECT_EQ(isNeverForwarded(name), dropped) << name;

  // Responses lose only the hop-by-hop set.
  EXPECT_TRUE(isHopByHop("Transfer-Encoding"));
  EXPECT_TRUE(isHopByHop("keep-alive"));
  EXPECT_FALSE(isHopByHop("Content-Length"));
  EXPECT_FALSE(isHopByHop("Set-Cookie"));
  EXPECT_FALSE(isHopByHop("Host"));
}

TEST(HeaderRules, CanonicalSpelling) {
  // A letter is raised only at the start or right after a hyphen. In "x-1b" the digit takes that
  // place, so the b stays small.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"authorization", "Authorization"},
      {"x--y", "X--Y"},                 {"a1-b2", "A1-B2"},         {"x-1b", "X-1b"},
      {"anthropic-version", "Anthropic-Version"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(HeaderRules, FirstValueIgnoresCaseAndSkipsEmptyLists) {
  // Two keys differ only in case, and the one with no values must not end the search.
  Headers h = {{"Content-Length", {"12", "13"}}, {"accept", {}}, {"ACCEPT", {"text/plain"}}};
  EXPECT_EQ(first(h, "content-length"), "12");
  EXPECT_EQ(first(h, "Accept"), "text/plain");
  EXPECT_EQ(first(h, "X-Missing"), "");
}

}  // namespace
}  // namespace harlune::proxy
