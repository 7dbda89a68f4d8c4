#include "redis/resp_codec.hpp"

#include <hiredis/hiredis.h>

namespace harlune::redis {

namespace {

// A copy of hiredis's reply tree; the caller frees the original.
RedisReply copyReply(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.Kind = RedisReply::Type::String;
      out.Text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.Kind = RedisReply::Type::Status;
      out.Text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.Kind = RedisReply::Type::Error;
      out.Text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.Kind = RedisReply::Type::Integer;
      out.Integer = static_cast<std::int64_t>(r.integer);
      break;
    case REDIS_REPLY_ARRAY:
      out.Kind = RedisReply::Type::Array;
      out.Items.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.Items.push_back(copyReply(*r.element[i]));
      break;
    default: out.Kind = RedisReply::Type::Nil; break;
  }
  return out;
}

Error readerOutOfMemory() { return Error::make("redis reply reader: out of memory"); }

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {}

ReplyReader::~ReplyReader() {
  if (reader_) redisReaderFree(reader_);
}

Error ReplyReader::feed(const char* data, std::size_t size) {
  if (!reader_) return readerOutOfMemory();
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) {
    return Error::make(std::string("protocol error: ") + reader_->errstr);
  }
  return {};
}

Result<std::optional<RedisReply>> ReplyReader::next() {
  if (!reader_) return fail(readerOutOfMemory());
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return fail(Error::make(std::string("protocol error: ") + reader_->errstr));
  }
  if (!raw) return std::optional<RedisReply>();
  auto* reply = static_cast<redisReply*>(raw);
  RedisReply copy = copyReply(*reply);
  freeReplyObject(reply);
  return std::optional<RedisReply>(std::move(copy));
}

Error append_command(std::string& out, const std::vector<std::string>& words) {
  if (words.empty()) return Error::make("redis: empty command");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(words.size());
  lengths.reserve(words.size());
  for (const auto& word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  char* formatted = nullptr;
  int size = redisFormatCommandArgv(&formatted, static_cast<int>(words.size()), argv.data(), lengths.data());
  if (size < 0 || !formatted) return Error::make("redis: cannot format command " + words.front());
  out.append(formatted, static_cast<std::size_t>(size));
  redisFreeCommand(formatted);
  return {};
}

}  // namespace harlune::redis
