#include "proxy/tokens.hpp"

#include <boost/regex.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "protocol/model_server.hpp"

namespace harlune::proxy {

namespace {

namespace ms = protocol::model_server;

// One usage field: its quoted name, which every match starts with, and the
// whole expression, tried only where the name occurs.
struct UsagePattern {
  std::string quotedName;
  boost::regex re;
};

UsagePattern usagePattern(std::string_view field) {
  std::string quoted = "\"" + std::string(field) + "\"";
  return {quoted, boost::regex(quoted + R"re([ \t\n\f\r]*:[ \t\n\f\r]*([0-9]+))re")};
}

// The usage fields of the OpenAI, Ollama, Anthropic and Gemini dialects, in
// this order.
const std::array<UsagePattern, 4>& usagePatterns() {
  static const std::array<UsagePattern, 4> patterns = {
      usagePattern(ms::kUsageCompletionTokens), usagePattern(ms::kUsageEvalCount),
      usagePattern(ms::kUsageOutputTokens), usagePattern(ms::kUsageCandidatesTokenCount)};
  return patterns;
}

struct Match {
  std::size_t start = 0;
  std::string_view digits;
};

// The last match of each pattern in `tail`. Matches of these expressions
// never overlap (after the closing quote of a name only blanks, ":" and
// digits follow), so the last place where an expression matches is the last
// of the matches a left-to-right scan would find. One backward pass over the
// quotes finds them without looking at the rest of the tail.
std::array<std::optional<Match>, 4> lastMatches(std::string_view tail) {
  const auto& patterns = usagePatterns();
  std::array<std::optional<Match>, 4> found;
  std::size_t open = found.size();
  const char* begin = tail.data();
  const char* end = begin + tail.size();
  for (std::size_t at = tail.rfind('"'); at != std::string_view::npos && open > 0;
       at = at == 0 ? std::string_view::npos : tail.rfind('"', at - 1)) {
    std::string_view rest = tail.substr(at);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (found[i] || !rest.starts_with(patterns[i].quotedName)) continue;
      boost::cmatch m;
      if (boost::regex_search(begin + at, end, m, patterns[i].re, boost::match_continuous)) {
        found[i] = Match{at, std::string_view(m[1].first, m[1].second)};
        --open;
      }
    }
  }
  return found;
}

}  // namespace

std::int64_t TokensFromTail(std::string_view tail) {
  std::optional<std::size_t> bestStart;
  std::int64_t best = 0;
  try {
    for (const auto& match : lastMatches(tail)) {
      if (!match || (bestStart && match->start <= *bestStart)) continue;
      std::int64_t value = 0;
      const char* digitsEnd = match->digits.data() + match->digits.size();
      auto [ptr, ec] = std::from_chars(match->digits.data(), digitsEnd, value);
      if (ec != std::errc{} || ptr != digitsEnd) continue;
      bestStart = match->start;
      best = value;
    }
  } catch (const std::exception&) {
    return 0;  // the matcher gave up: count unknown
  }
  return best;
}

void tailBuffer::Write(std::string_view bytes) {
  if (bytes.size() >= kTailBytes) {
    buf.assign(bytes.substr(bytes.size() - kTailBytes));
    return;
  }
  if (buf.size() + bytes.size() > 2 * kTailBytes) buf.erase(0, buf.size() - (kTailBytes - bytes.size()));
  buf.append(bytes);
}

std::string_view tailBuffer::Bytes() const {
  std::string_view all(buf);
  return all.size() > kTailBytes ? all.substr(all.size() - kTailBytes) : all;
}

}  // namespace harlune::proxy
