/*
 * Passes a request body on piece by piece, counting its bytes against a limit and keeping a copy
 * of its opening bytes.
 */
#include "proxy/limited_tee.hpp"

#include <algorithm>

#include "modelapi/model_name.hpp"

namespace harlune::proxy {

limitedTee::limitedTee(std::shared_ptr<net::BodySource> source, std::optional<std::uint64_t> declaredLength,
                       std::uint64_t limit)
    : r(std::move(source)), declared(declaredLength), max(limit) {}

asio::awaitable<Result<std::string_view>> limitedTee::read(Context ctx) {
  auto piece = co_await r->read(ctx);
  if (!piece) co_return piece;
  n += piece->size();
  if (head.size() < kBodyHeadBytes) head.append(piece->substr(0, std::min(piece->size(), kBodyHeadBytes - head.size())));
  // The limit is inclusive: with max 10, pieces of 6 and 4 bytes pass, and one byte more fails.
  if (n > max) co_return fail(Error::make("request body exceeds " + std::to_string(max) + " bytes"));
  co_return piece;
}

}  // namespace harlune::proxy
