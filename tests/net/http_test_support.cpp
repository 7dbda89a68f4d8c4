/*
 * Runs one request to its end on the test's loop and builds bodies handed out piece by piece,
 * whose size is either the sum of the pieces or withheld.
 */
#include "http_test_support.hpp"


namespace harlune::net {

Fetched HttpTest::fetch(HttpClient& client, HttpRequest request, Context ctx) {
  auto got = test::run_async(io, test::fetch_all(client, std::move(ctx), std::move(request)));
  return got ? *got : Fetched{.error = Error::make("test time limit passed")};
}

HttpRequest plain_get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

namespace {

class PiecesBody final : public BodySource {
 public:
  PiecesBody(std::vector<std::string> pieces, bool known) : pieces_(std::move(pieces)), known_(known) {}
  std::optional<std::uint64_t> size() const override {
    if (!known_) return std::nullopt;
    std::uint64_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return n;
  }
  asio::awaitable<Result<std::string_view>> read(Context) override {
    // An empty view marks the end, so an empty piece in the middle would look like the end too.
    // The views point into pieces_, which keeps its strings unchanged, so they hold as long as the
    // body lives.
    if (next_ >= pieces_.size()) co_return std::string_view{};
    co_return std::string_view(pieces_[next_++]);
  }

 private:
  std::vector<std::string> pieces_;
  bool known_;
  std::size_t next_ = 0;
};

}  // namespace

std::shared_ptr<BodySource> body_in_pieces(std::vector<std::string> pieces, bool knownLength) {
  return std::make_shared<PiecesBody>(std::move(pieces), knownLength);
}

}  // namespace harlune::net
