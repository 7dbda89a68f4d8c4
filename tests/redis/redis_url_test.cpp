// Reading a Redis URL, hiding its password, and the reply accessors: pure
// logic, no server.
#include <gmock/gmock.h>

#include <limits>

#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"

namespace harlune::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each URL goes through ParseRedisURL and then Redacted(), so the test covers both what is read
// and how it is printed again. `want` names just the fields a case sets; the others must come out
// at their RedisOptions defaults.
TEST(RedisURL, ReadsEveryPartAndRedactsThePassword) {
  struct Case {
    std::string url;
    RedisOptions want;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1", {.Host = "127.0.0.1"}, "redis://127.0.0.1:6379/0"},
      {"REDIS://Cache.Example:6380/2", {.Host = "cache.example", .Port = 6380, .Database = 2},
       "redis://cache.example:6380/2"},
      {"rediss://:p%40ss%3Aw%2Fd@redis.internal:6390/1?ca=/etc/fleet/ca.pem",
       {.Host = "redis.internal", .Port = 6390, .Password = "p@ss:w/d", .Database = 1, .TLS = true,
        .CAFile = "/etc/fleet/ca.pem"},
       "rediss://:***@redis.internal:6390/1?ca=/etc/fleet/ca.pem"},
      {"redis://relay:hunter2@[::1]:7000/", {.Host = "::1", .Port = 7000, .Username = "relay", .Password = "hunter2"},
       "redis://relay:***@[::1]:7000/0"},
      {"rediss://h", {.Host = "h", .TLS = true}, "rediss://h:6379/0"},
      {"redis://@h/0?", {.Host = "h"}, "redis://h:6379/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseRedisURL(c.url);
    // Ends the test on a failed parse, because the field checks below read through the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Username, c.want.Username);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Database, c.want.Database);
    EXPECT_EQ(got->TLS, c.want.TLS);
    EXPECT_EQ(got->CAFile, c.want.CAFile);
    EXPECT_EQ(got->Redacted(), c.redacted);
  }
}

TEST(RedisURL, RefusesWhatItCannotUseWithoutShowingThePassword) {
  struct Case {
    std::string url;
    std::string want;    // part of the message
    std::string secret;  // must not appear; empty: nothing to hide
  };
  // The hardest cases hold a raw / or # in the password. Such a character normally ends the host
  // part, which would leave the rest of the password in the path or fragment, yet the message must
  // mask everything up to the @. A user name on its own is kept out of the message as well, since
  // it may be a password put in the wrong place.
  const std::vector<Case> cases = {
      {"http://h", "unsupported scheme \"http\"", ""},
      {"redis://", "no host", ""},
      {"redis:///0", "no host", ""},
      {"redis:h", "no host", ""},
      {"redis://h:0", "invalid port \"0\"", ""},
      {"redis://h:99999", "invalid port \"99999\"", ""},
      {"redis://h/abc", "invalid database number \"/abc\"", ""},
      {"redis://h/-1", "invalid database number", ""},
      {"redis://h/1/2", "invalid database number", ""},
      {"redis://h/99999999999", "invalid database number", ""},
      {"redis://h?ca=/x.pem", "ca is only for rediss URLs", ""},
      {"rediss://h?ca=", "ca needs a file name", ""},
      {"rediss://h?ca=/a.pem&ca=/b.pem", "ca given more than once", ""},
      {"redis://h?timeout=5", "unknown query parameter \"timeout\"", ""},
      {"redis://h#top", "unexpected fragment", ""},
      {"redis://exa mple", "invalid URL", ""},
      {"redis://hunter2@h", "a user name needs a password", "hunter2"},
      {"redis://:topsecret@h:70000", "redis URL redis://:***@h:70000: invalid port \"70000\"", "topsecret"},
      {"redis://:topsecret@h:bad", "redis URL redis://:***@h:bad: ", "topsecret"},
      {"redis://app:topsecret@h/x", "redis URL redis://app:***@h/x: invalid database number", "topsecret"},
      {"redis://:top/secret@h", "redis URL redis://:***@h: ", "secret"},
      {"redis://:pw#zq9x@h", "redis URL redis://:***@h: ", "zq9x"},
      {"redis://:s3cret@h?bad=1", "unknown query parameter", "s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseRedisURL(c.url);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("redis URL "));
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    // Every string contains the empty one, so a case with nothing to hide would fail without this
    // guard.
    if (!c.secret.empty()) {
      EXPECT_THAT(got.error().message(), Not(HasSubstr(c.secret)));
    }
  }
}

TEST(RedisReply, TextAndIntegerReadOnlyWhatTheyHold) {
  using Type = RedisReply::Type;
  struct Case {
    RedisReply reply;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  };
  // A string reads as an integer when all of it is a decimal number that fits: 9223372036854775807
  // is the largest int64, and one more gives nothing instead of wrapping. Trailing letters, a
  // leading space and a plus sign are refused. An error reply yields neither text nor number, so
  // it cannot pass for a value.
  const std::vector<Case> cases = {
      {{.Kind = Type::String, .Text = "42"}, "42", 42},
      {{.Kind = Type::String, .Text = "-7"}, "-7", -7},
      {{.Kind = Type::String, .Text = "9223372036854775807"}, "9223372036854775807",
       std::numeric_limits<std::int64_t>::max()},
      {{.Kind = Type::String, .Text = "9223372036854775808"}, "9223372036854775808", std::nullopt},
      {{.Kind = Type::String, .Text = "4x"}, "4x", std::nullopt},
      {{.Kind = Type::String, .Text = " 4"}, " 4", std::nullopt},
      {{.Kind = Type::String, .Text = "+4"}, "+4", std::nullopt},
      {{.Kind = Type::String, .Text = ""}, "", std::nullopt},
      {{.Kind = Type::Status, .Text = "OK"}, "OK", std::nullopt},
      {{.Kind = Type::Integer, .Integer = -12}, std::nullopt, -12},
      {{.Kind = Type::Error, .Text = "ERR 5"}, std::nullopt, std::nullopt},
      {{.Kind = Type::Nil}, std::nullopt, std::nullopt},
      {{.Kind = Type::Array, .Items = {{.Kind = Type::Integer, .Integer = 1}}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.Text);
    auto text = c.reply.text();
    // Copied into an optional string so that both sides have the same type and a missing text
    // compares as missing.
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text);
    EXPECT_EQ(c.reply.integer(), c.integer);
  }
}

}  // namespace
}  // namespace harlune::redis
