/*
 * Serves an in-memory string as a request body: the first read yields all of it, later reads yield
 * an empty piece, and rewinding lets a retry or redirect send it again.
 */
#include "net/http_client.hpp"

namespace harlune::net {

namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}

  std::optional<std::uint64_t> size() const override { return body_.size(); }

  asio::awaitable<Result<std::string_view>> read(Context) override {
    // The view points into body_, so it must not outlive this object.
    std::string_view piece = sent_ ? std::string_view{} : std::string_view(body_);
    sent_ = true;
    co_return piece;
  }

  bool rewind() override {
    sent_ = false;
    return true;
  }

 private:
  std::string body_;
  bool sent_ = false;
};

}  // namespace

std::shared_ptr<BodySource> body_from_string(std::string body) { return std::make_shared<StringBody>(std::move(body)); }

}  // namespace harlune::net
