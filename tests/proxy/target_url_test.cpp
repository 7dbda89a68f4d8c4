/*
 * Checks buildURL, which joins a backend's base URL and a request's path with query into the URL
 * to send. One table gives inputs with the exact string wanted; the other lists paths and a base
 * that must fail, with the start or whole of the error text. Base path and request path meet in a
 * single slash, so "/llama/" and "/llama" both give "/llama/v1/models".
 */
#include "proxy/target_url.hpp"

#include <gtest/gtest.h>

namespace harlune::proxy {
namespace {

TEST(BuildURL, JoinsBaseAndRequest) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:11434", "/api/tags", "http://127.0.0.1:11434/api/tags"},
      {"http://127.0.0.1:11434/", "/api/tags", "http://127.0.0.1:11434/api/tags"},
      {"http://127.0.0.1:8080/llama/", "/v1/models", "http://127.0.0.1:8080/llama/v1/models"},
      {"http://127.0.0.1:8080/llama", "/v1/models?a=1&b=%20x", "http://127.0.0.1:8080/llama/v1/models?a=1&b=%20x"},
      // The base's own query and fragment give way to the request's.
      {"http://h:1/p?old=1#f", "/v1/models", "http://h:1/p/v1/models"},
      {"http://h:1", "/v1/models?q=1#frag", "http://h:1/v1/models?q=1"},
      {"http://h:1", "/v1/models?", "http://h:1/v1/models"},
      // The decoded path is sent, re-encoded only where it must be.
      {"http://h:1", "/v1/chat%2Fcompletions", "http://h:1/v1/chat/completions"},
      {"http://h:1", "/api/%63hat", "http://h:1/api/chat"},
      {"http://h:1", "/v1/models/a%3Fb%25c%20d", "http://h:1/v1/models/a%3Fb%25c%20d"},
      {"http://h:1", "/v1beta/models/g:generateContent", "http://h:1/v1beta/models/g:generateContent"},
      // Characters sent raw are encoded; escapes that came encoded stay.
      {"http://h:1", "/v1/chat/completions?tag=a|b&c=%7c", "http://h:1/v1/chat/completions?tag=a%7Cb&c=%7c"},
      {"http://h:1", "/v1/models/mod\xc3\xa8le?q=\xc3\xa9", "http://h:1/v1/models/mod%C3%A8le?q=%C3%A9"},
      {"http://h:1", "/v1/models/{a}[b]^`|\\\"<> ?x={}[]^`\\\"<> ",
       "http://h:1/v1/models/%7Ba%7D%5Bb%5D%5E%60%7C%5C%22%3C%3E%20?x=%7B%7D%5B%5D%5E%60%5C%22%3C%3E%20"},
      {"http://h:1", "/v1/models?a=b?c/d:e@f!$&'()*+,;=", "http://h:1/v1/models?a=b?c/d:e@f!$&'()*+,;="},
  };
  for (const auto& c : cases) {
    auto got = buildURL(c.base, c.path);
    // A failed case ends the test here, because the next line dereferences the result. The
    // streamed text is evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.path;
  }
}

TEST(BuildURL, RefusesBadPathsAndBases) {
  // The list covers a double slash or slash and backslash at the start, which could be read as a
  // host, a relative path, control characters, and escapes that are cut short or not hexadecimal,
  // in the path or the query.
  for (const char* path : {"//evil/x", "/\\evil", "x", "/a\nb", "/a%zz", "/a\tb", "/a\x7f", "/a%2", "/a?x=%zz"}) {
    auto got = buildURL("http://127.0.0.1:1", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "invalid request path") << path;
  }
  auto bad = buildURL("not a url", "/v1/models");
  ASSERT_FALSE(bad);
  // Only the start is fixed, since the parser's own reason follows it.
  EXPECT_TRUE(bad.error().message().starts_with("parse \"not a url\": ")) << bad.error().message();
}

}  // namespace
}  // namespace harlune::proxy
