// The Redis wire format (RESP), both ways through hiredis: its reply reader
// turns received bytes into replies, its formatter turns a command's words
// into bytes. Nothing of hiredis shows past this pair of files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "redis/redis_reply.hpp"

struct redisReader;

namespace harlune::redis {

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes received bytes (copied; they may arrive in any pieces).
  Error feed(const char* data, std::size_t size);
  // The next whole reply, or nullopt until more bytes arrive. An error means
  // the bytes are not Redis protocol; the reader is of no use after it.
  Result<std::optional<RedisReply>> next();

 private:
  redisReader* reader_;  // null when it could not be made (out of memory)
};

// Appends `words` to `out` as one command (a RESP array of bulk strings).
Error append_command(std::string& out, const std::vector<std::string>& words);

}  // namespace harlune::redis
