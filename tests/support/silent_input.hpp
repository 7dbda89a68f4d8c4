// Input that never comes, for tests of questions that must end when their
// context does (a stop while the user has not answered).
#pragma once

#include <chrono>
#include <span>

#include "base/input.hpp"

namespace harlune::test {

class SilentInput : public InputReader {
 public:
  asio::awaitable<Result<std::size_t>> read(Context ctx, std::span<char>) override {
    co_await ctx.sleep(std::chrono::hours(24));
    co_return fail(ctx.cause());
  }
};

}  // namespace harlune::test
