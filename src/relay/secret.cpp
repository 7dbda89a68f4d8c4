/*
 * Turns tokens into SHA-256 digests, reads and writes those digests as hex, and makes new random
 * tokens. ParseSecret yields the configured secrets and MatchesAny hashes a presented token with
 * the same SecretOf, so the two meet only as 32-byte digests. TokenShaped must follow the length
 * and alphabet NewToken produces, or it would turn away real tokens.
 */
#include "relay/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/secure_random.hpp"
#include "base/text.hpp"

namespace harlune::relay {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
// New tokens' characters: URL-safe base64, six bits each.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Secret SecretOf(std::string_view token) {
  Secret s;
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), s.Digest.data(), &n, EVP_sha256(), nullptr);
  return s;
}

std::string DigestHex(const Secret& secret) {
  std::string out;
  out.reserve(secret.Digest.size() * 2);
  for (std::uint8_t b : secret.Digest) {
    out += text::kHexDigits[b >> 4];
    out += text::kHexDigits[b & 0xf];
  }
  return out;
}

Result<Secret> SecretFromDigestHex(std::string_view hex) {
  Secret s;
  // The length is checked first, which keeps hex[2 * i + 1] in range below.
  if (hex.size() != s.Digest.size() * 2) return fail(Error::make("a sha256: digest has 64 hexadecimal digits"));
  for (std::size_t i = 0; i < s.Digest.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::make("a sha256: digest has 64 hexadecimal digits"));
    s.Digest[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return s;
}

Result<Secret> ParseSecret(std::string_view configured) {
  if (configured.empty()) return fail(Error::make("empty token"));
  // A plain token that itself starts with the prefix is read as a digest, so it fails unless
  // exactly 64 hex digits follow.
  if (!configured.starts_with(kDigestPrefix)) return SecretOf(configured);
  return SecretFromDigestHex(configured.substr(kDigestPrefix.size()));
}

bool Same(const Secret& a, const Secret& b) { return CRYPTO_memcmp(a.Digest.data(), b.Digest.data(), a.Digest.size()) == 0; }

bool MatchesAny(std::string_view token, const std::vector<Secret>& secrets) {
  Secret presented = SecretOf(token);
  bool found = false;
  // |= does not short-circuit as || would, so a match does not end the comparing early.
  for (const Secret& s : secrets) found |= Same(presented, s);
  return found;
}

Result<std::string> NewToken(std::string_view prefix, std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (Error err = secure_random(raw.data(), raw.size())) return fail(err);
  std::string out(prefix);
  // Six bits per character, taken from the bytes through shifts.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 5 bits are left from the byte before, so at most 13 are pending; older bits shifted
    // out of acc were already written.
    while (bits >= 6) {
      bits -= 6;
      out += kTokenAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // Leftover bits are padded with zeros on the right: 16 bytes are 128 bits, giving 21 characters
  // and 2 bits over for a 22nd.
  if (bits > 0) out += kTokenAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

bool TokenShaped(std::string_view text, std::string_view prefix, std::size_t bytes) {
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  // Rounds up to whole characters: 16 bytes give (128 + 5) / 6 = 22.
  if (rest.size() != (bytes * 8 + 5) / 6) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return kTokenAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace harlune::relay
