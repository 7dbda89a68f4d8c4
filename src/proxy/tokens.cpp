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
  std::size_t start;
  std::string_view digits;
};

// The last match of `pattern` in `tail`. Matches of these expressions never
// overlap (after the closing quote of the name only blanks, ":" and digits
// follow), so the last place where the expression matches is the last of the
// matches a left-to-right scan finds; searching backwards from the end finds
// it without looking at the rest.
std::optional<Match> lastMatch(std::string_view tail, const UsagePattern& pattern) {
  const char* end = tail.data() + tail.size();
  for (std::size_t at = tail.rfind(pattern.quotedName); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : tail.rfind(pattern.quotedName, at - 1)) {
    boost::cmatch m;
    if (boost::regex_search(tail.data() + at, end, m, pattern.re, boost::match_continuous)) {
      return Match{at, std::string_view(m[1].first, m[1].second)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::int64_t TokensFromTail(std::string_view tail) {
  std::optional<std::size_t> bestStart;
  std::int64_t best = 0;
  try {
    for (const UsagePattern& pattern : usagePatterns()) {
      auto match = lastMatch(tail, pattern);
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
