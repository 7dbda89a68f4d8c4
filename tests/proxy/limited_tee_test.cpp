/*
 * Checks the wrapper around a request body that passes pieces on, counts them, keeps the head and
 * enforces a byte limit. A coroutine reads it to the end on a loop local to each test. The results
 * are nested: the outer one tells whether the coroutine returned, the inner one holds the body or
 * its error.
 */
#include "proxy/limited_tee.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "modelapi/model_name.hpp"
#include "proxy_test_support.hpp"
#include "support/async_test.hpp"

namespace harlune::proxy::test {
namespace {

// Reads the tee to its end or first error; the bytes that came through.
asio::awaitable<Result<std::string>> drain(limitedTee& tee, Context ctx) {
  std::string out;
  for (;;) {
    auto piece = co_await tee.read(ctx);
    if (!piece) co_return fail(piece.error());
    // An empty piece marks the end of the body.
    if (piece->empty()) co_return out;
    out.append(*piece);
  }
}

TEST(LimitedTee, PassesTheBodyAndKeepsItsFirst16KiB) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  std::string a(10000, 'a'), b(10000, 'b'), c(5, 'c');
  limitedTee tee(std::make_shared<PiecesBody>(std::vector<std::string>{a, b, c}), std::nullopt);
  auto got = harlune::test::run_async(io, drain(tee, ctx));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, a + b + c);
  EXPECT_EQ(tee.bytesRead(), 20005u);
  // The head ends inside the second piece: 10000 a's and 6384 b's make 16384 bytes.
  EXPECT_EQ(tee.captured(), (a + b).substr(0, kBodyHeadBytes));
  EXPECT_EQ(tee.size(), std::nullopt);
}

TEST(LimitedTee, FailsThePieceThatCrossesTheLimit) {
  struct Case {
    std::vector<std::string> pieces;
    std::uint64_t limit;
    bool fails;
  } cases[] = {
      {{"abc", "de"}, 5, false},
      {{"abc", "def"}, 5, true},
      {{"abcdef"}, 5, true},
      {{}, 0, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Context ctx = Context::root(io.get_executor());
    // The size stays 5 in every case, and only bytes that arrive count against the limit: 3 + 2 =
    // 5 passes, 3 + 3 = 6 fails, and an empty body passes even a limit of 0.
    limitedTee tee(std::make_shared<PiecesBody>(c.pieces), 5, c.limit);
    auto got = harlune::test::run_async(io, drain(tee, ctx));
    ASSERT_TRUE(got);
    EXPECT_EQ(!*got, c.fails) << c.pieces.size() << " pieces, limit " << c.limit;
    if (c.fails) {
      EXPECT_EQ(got->error().message(), "request body exceeds " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(LimitedTee, PassesSourceErrorsOn) {
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  // Cancelled before the first read, so PiecesBody returns the context's cause instead of "x".
  ctx.cancel();
  limitedTee tee(std::make_shared<PiecesBody>(std::vector<std::string>{"x"}), std::nullopt);
  auto got = harlune::test::run_async(io, drain(tee, ctx));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(context_canceled()));
}

}  // namespace
}  // namespace harlune::proxy::test
