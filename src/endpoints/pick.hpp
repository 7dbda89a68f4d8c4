// Asking the user which endpoint to serve.
#pragma once

#include <iosfwd>
#include <span>

#include "base/error.hpp"
#include "endpoints/endpoint.hpp"

namespace harlune::endpoints {

// Lists `candidates` on `out` and reads the answer from `in`: a number from
// 1 to the count, or a slug in any letter case. Three attempts; an empty
// answer uses one up silently. Fails with "no endpoint chosen" when the input
// ends and with "no valid endpoint chosen" after three wrong answers.
//
// `in` is read one byte at a time and never past the answer's newline, so
// whatever follows stays there for the next reader. Pick blocks while it
// waits, and must be the only reader of `in` meanwhile.
Result<Endpoint> Pick(std::istream& in, std::ostream& out, std::span<const Endpoint> candidates);

}  // namespace harlune::endpoints
