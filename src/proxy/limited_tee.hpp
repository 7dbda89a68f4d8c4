// The request body on its way to a local server: streamed through unchanged,
// with its first bytes kept for the model name and its size capped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace harlune::proxy {

// The largest request body forwarded (64 MiB).
inline constexpr std::uint64_t kMaxRequestBody = 64ull << 20;

class limitedTee final : public net::BodySource {
 public:
  // `declared` is the length the caller stated, or nullopt to send the body
  // chunked. The client checks the body against a stated length.
  limitedTee(std::shared_ptr<net::BodySource> source, std::optional<std::uint64_t> declared,
             std::uint64_t limit = kMaxRequestBody);

  std::optional<std::uint64_t> size() const override { return declared; }
  // The source's next piece. The piece that takes the count past the limit
  // fails with "request body exceeds <limit> bytes" instead.
  asio::awaitable<Result<std::string_view>> read(Context ctx) override;

  // The first kBodyHeadBytes bytes read so far.
  std::string_view captured() const { return head; }
  std::uint64_t bytesRead() const { return n; }

 private:
  std::shared_ptr<net::BodySource> r;
  std::optional<std::uint64_t> declared;
  std::string head;
  std::uint64_t n = 0;
  std::uint64_t max;
};

}  // namespace harlune::proxy
