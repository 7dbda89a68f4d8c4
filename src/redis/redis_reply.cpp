#include "redis/redis_reply.hpp"

#include <charconv>

namespace harlune::redis {

std::optional<std::string_view> RedisReply::text() const {
  if (Kind == Type::String || Kind == Type::Status) return std::string_view(Text);
  return std::nullopt;
}

std::optional<std::int64_t> RedisReply::integer() const {
  if (Kind == Type::Integer) return Integer;
  if (Kind != Type::String || Text.empty()) return std::nullopt;
  // Redis writes numbers as plain decimals: an optional minus and digits.
  // from_chars refuses a plus sign and spaces; the whole text must be used.
  std::int64_t value = 0;
  const char* end = Text.data() + Text.size();
  auto [at, ec] = std::from_chars(Text.data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace harlune::redis
