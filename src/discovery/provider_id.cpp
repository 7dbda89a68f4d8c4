#include "discovery/provider_id.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace harlune::discovery {

namespace {
constexpr std::size_t MaxIDLength = 64;
constexpr std::size_t HashedIDPrefix = 55;  // + "-" + 8 hex digits = MaxIDLength

bool idChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::uint32_t fnv1a32(std::string_view data) {
  std::uint32_t hash = 2166136261u;
  // The unsigned char keeps bytes from 0x80 up from being sign-extended into the hash; the
  // multiplication wraps modulo 2^32 by design.
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string ProviderID(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return "p-unknown";
  const std::string source = std::string(parsed->encoded_host_and_port()) + parsed->path();

  std::string body;
  body.reserve(source.size());
  for (std::size_t i = 0; i < source.size();) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '.' || c == ':' || c == '/') {
      body += '-';
    } else if (c == '[' || c == ']') {
      // dropped: IPv6 brackets carry no meaning in an id
    } else if (idChar(c)) {
      body += static_cast<char>(c);
    } else if (c >= 0x80) {
      // One "_" per character, however many bytes it takes.
      unsigned cp = 0;
      std::size_t n = text::utf8_decode(source, i, cp);
      body += '_';
      // Steps at least one byte even when nothing decodes, or the loop would never end.
      i += n ? n : 1;
      continue;
    } else {
      body += '_';
    }
    ++i;
  }
  // "[::1]:8000" has become "--1-8000" here and is trimmed to "1-8000".
  const auto first = body.find_first_not_of('-');
  body = first == std::string::npos ? std::string() : body.substr(first, body.find_last_not_of('-') - first + 1);

  std::string id = "p-" + body;
  if (id.size() > MaxIDLength) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::uint32_t hash = fnv1a32(base);
    // The body is pure ASCII, so the cut cannot split a character. The hash covers the whole base,
    // which tells apart long URLs that share their first 55 id characters.
    id.resize(HashedIDPrefix);
    id += '-';
    for (int shift = 28; shift >= 0; shift -= 4) id += hex[(hash >> shift) & 0xf];
  }
  return id;
}

}  // namespace harlune::discovery
