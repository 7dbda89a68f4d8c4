// Tokens and keys as the relay keeps them: only their SHA-256 digests, which
// are compared in constant time. New tokens come from the secure random
// source. Nothing here ever prints a secret.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace harlune::relay {

struct Secret {
  std::array<std::uint8_t, 32> Digest{};  // SHA-256 of the token
};

// The digest of a presented token.
Secret SecretOf(std::string_view token);

// A digest as 64 lower-case hexadecimal digits, the form stores outside the
// process keep it in, and back (any case).
std::string DigestHex(const Secret& secret);
Result<Secret> SecretFromDigestHex(std::string_view hex);

// A configured secret: "sha256:" and 64 hexadecimal digits (the digest of the
// token, so the file need not hold the token itself), or the token itself.
Result<Secret> ParseSecret(std::string_view configured);

// Constant-time comparison of two digests.
bool Same(const Secret& a, const Secret& b);

// Whether `token` matches any of `secrets`. Every entry is compared, so the
// time taken does not tell which one matched or how far the search went.
bool MatchesAny(std::string_view token, const std::vector<Secret>& secrets);

// A new random token: `prefix` and `bytes` random bytes in URL-safe base64
// without padding.
Result<std::string> NewToken(std::string_view prefix, std::size_t bytes);
// Whether `text` has the shape of a NewToken(prefix, bytes): the prefix, then
// as many characters of its alphabet as `bytes` random bytes make. Lets a
// lookup skip the search for text that cannot be a token this program made.
bool TokenShaped(std::string_view text, std::string_view prefix, std::size_t bytes);

}  // namespace harlune::relay
