#include "endpoints/pick.hpp"

#include <ostream>
#include <string>

#include "base/case_fold.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"

namespace harlune::endpoints {

namespace {

constexpr int kAttempts = 3;

// The 1-based number `answer` names when it is written exactly as a number
// in 1..count (no sign, no leading zero); 0 otherwise.
std::size_t choiceNumber(std::string_view answer, std::size_t count) {
  if (answer.empty() || answer.size() > 9 || answer.front() == '0') return 0;
  std::size_t n = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n <= count ? n : 0;
}

}  // namespace

asio::awaitable<Result<Endpoint>> Pick(Context ctx, LineReader& lines, std::ostream& out,
                                       std::span<const Endpoint> candidates) {
  out << "Choose an endpoint to serve:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Endpoint& e = candidates[i];
    // Names and slugs come from the server: printed escaped, like all its text.
    out << "  " << i + 1 << ") " << text::terminal_safe(e.Name) << "  (" << text::terminal_safe(e.Slug) << ")  "
        << e.Machines.Online << "/" << e.Machines.Total << " machines online\n";
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    out << "Number or slug [1-" << candidates.size() << "]: " << std::flush;
    auto line = co_await lines.read_line(ctx);
    if (!line) co_return fail(line.error());
    // A line without its "\n" is the last the input holds.
    const bool ended = line->empty() || line->back() != '\n';
    std::string_view answer = text::trim(*line);
    if (!answer.empty()) {
      if (std::size_t n = choiceNumber(answer, candidates.size())) co_return candidates[n - 1];
      for (const Endpoint& e : candidates) {
        if (text::equal_fold_unicode(e.Slug, answer)) co_return e;
      }
      out << "Not a valid choice.\n";
    }
    if (ended) co_return fail(Error::make("no endpoint chosen"));
  }
  co_return fail(Error::make("no valid endpoint chosen"));
}

}  // namespace harlune::endpoints
