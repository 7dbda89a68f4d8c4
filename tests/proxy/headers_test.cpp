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
  for (const auto& [name, dropped] : requestCases) EXPECT_EQ(isNeverForwarded(name), dropped) << name;

  // Responses lose only the hop-by-hop set.
  EXPECT_TRUE(isHopByHop("Transfer-Encoding"));
  EXPECT_TRUE(isHopByHop("keep-alive"));
  EXPECT_FALSE(isHopByHop("Content-Length"));
  EXPECT_FALSE(isHopByHop("Set-Cookie"));
  EXPECT_FALSE(isHopByHop("Host"));
}

TEST(HeaderRules, CanonicalSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"authorization", "Authorization"},
      {"x--y", "X--Y"},                 {"a1-b2", "A1-B2"},         {"bad name", "bad name"},
      {"anthropic-version", "Anthropic-Version"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(HeaderRules, FirstValueIgnoresCaseAndSkipsEmptyLists) {
  Headers h = {{"Content-Length", {"12", "13"}}, {"accept", {}}, {"ACCEPT", {"text/plain"}}};
  EXPECT_EQ(first(h, "content-length"), "12");
  EXPECT_EQ(first(h, "Accept"), "text/plain");
  EXPECT_EQ(first(h, "X-Missing"), "");
}

TEST(HeaderRules, ValidNamesAndValues) {
  EXPECT_TRUE(isValidHeaderName("X-Custom_1.a~"));
  for (const char* bad : {"", "a b", "a:b", "a\r\nb", "é"}) EXPECT_FALSE(isValidHeaderName(bad)) << bad;
  EXPECT_TRUE(isValidHeaderValue("Bearer abc, \"q\"\t"));
  EXPECT_FALSE(isValidHeaderValue("a\r\nX-Evil: 1"));
  EXPECT_FALSE(isValidHeaderValue("a\nb"));
  EXPECT_FALSE(isValidHeaderValue(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace harlune::proxy
