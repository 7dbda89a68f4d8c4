#include "proxy/tokens.hpp"

#include <boost/regex.hpp>

#include <array>
#include <charconv>
#include <string>

#include "protocol/model_server.hpp"

namespace harlune::proxy {

namespace {

// The usage fields of the OpenAI, Ollama, Anthropic and Gemini dialects.
namespace ms = protocol::model_server;
constexpr std::array<std::string_view, 4> kUsageFields = {ms::kUsageCompletionTokens, ms::kUsageEvalCount,
                                                          ms::kUsageOutputTokens, ms::kUsageCandidatesTokenCount};

// One expression for the four fields: their matches can never overlap (a
// match holds no quote after the name), so one pass finds exactly the matches
// each field's own expression would.
const boost::regex& usageField() {
  static const boost::regex re([] {
    std::string names;
    for (std::string_view field : kUsageFields) {
      if (!names.empty()) names += '|';
      names += field;
    }
    return "\"(" + names + R"re()"[ \t\n\f\r]*:[ \t\n\f\r]*([0-9]+))re";
  }());
  return re;
}

struct LastMatch {
  std::ptrdiff_t start = -1;
  std::string_view digits;
};

}  // namespace

std::int64_t TokensFromTail(std::string_view tail) {
  std::array<LastMatch, kUsageFields.size()> last;
  const char* begin = tail.data();
  const char* end = tail.data() + tail.size();
  try {
    boost::cregex_iterator it(begin, end, usageField()), done;
    for (; it != done; ++it) {
      const auto& m = *it;
      std::string_view field(m[1].first, m[1].second);
      for (std::size_t i = 0; i < kUsageFields.size(); ++i) {
        if (field == kUsageFields[i]) last[i] = {m[0].first - begin, std::string_view(m[2].first, m[2].second)};
      }
    }
  } catch (const std::exception&) {
    return 0;  // the matcher gave up: count unknown
  }

  std::ptrdiff_t bestStart = -1;
  std::int64_t best = 0;
  for (const LastMatch& match : last) {
    if (match.start <= bestStart) continue;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(match.digits.data(), match.digits.data() + match.digits.size(), value);
    if (ec != std::errc{} || ptr != match.digits.data() + match.digits.size()) continue;
    bestStart = match.start;
    best = value;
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
