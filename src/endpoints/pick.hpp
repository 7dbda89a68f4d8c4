// Asking the user which endpoint to serve.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/input.hpp"
#include "endpoints/endpoint.hpp"

namespace harlune::endpoints {

// Lists `candidates` on `out` and reads the answer from `lines`: a number
// from 1 to the count, or a slug in any letter case. Three attempts; an empty
// answer uses one up silently. Fails with "no endpoint chosen" when the input
// ends, with "no valid endpoint chosen" after three wrong answers, and with
// the cause of `ctx` when it ends while the question waits.
//
// What was typed after the answer stays in `lines` for the next question.
asio::awaitable<Result<Endpoint>> Pick(Context ctx, LineReader& lines, std::ostream& out,
                                       std::span<const Endpoint> candidates);

}  // namespace harlune::endpoints
