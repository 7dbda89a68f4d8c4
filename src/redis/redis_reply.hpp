// A Redis reply as a plain value: what hiredis's reply reader hands over,
// copied out of its objects so that nothing of hiredis leaks past the
// connection. No Asio here: code that only reads replies needs nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::redis {

struct RedisReply {
  enum class Type { Nil, Integer, String, Status, Error, Array };
  Type Kind = Type::Nil;
  std::int64_t Integer = 0;
  std::string Text;                // String, Status and Error
  std::vector<RedisReply> Items;   // Array

  bool nil() const { return Kind == Type::Nil; }
  bool error() const { return Kind == Type::Error; }
  // The text of a String or Status reply; nullopt otherwise.
  std::optional<std::string_view> text() const;
  // An Integer reply, or a String that holds a whole decimal number.
  std::optional<std::int64_t> integer() const;
};

// Kinds of a failed command.
struct RedisErrorKind {};        // Redis answered with an error reply ("ERR ...", "NOSCRIPT ...")
struct RedisUnavailableKind {};  // no connection: refused, lost, timed out, or closed

}  // namespace harlune::redis
