/*
 * Computes each letter from a seed and an absolute offset, eight offsets sharing one mixed 64-bit
 * word, so a sender and a receiver can produce the same stream without storing it. PatternBody
 * generates its pieces through fill_pattern as they are read, and PatternCheck regenerates what it
 * expects at its running count and compares. The two sides may cut the stream into different
 * pieces, but the checker must be fed in stream order.
 */
#include "support/byte_pattern.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace harlune::test {

namespace {

// SplitMix64's finaliser: every input bit moves every output bit.
std::uint64_t mix(std::uint64_t x) {
  // Without this addition an input of 0 would come out as 0, since the shifts, xors and
  // multiplications below leave zero unchanged.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

char pattern_byte(std::uint64_t seed, std::uint64_t offset) {
  // One mixed word gives eight bytes; each byte its own letter.
  std::uint64_t word = mix((offset >> 3) ^ mix(seed));
  // Offset 13, for example, lies in word 1 (13 >> 3) at byte 5 (13 & 7), so the word is shifted
  // right by 40 bits.
  unsigned byte = static_cast<unsigned>(word >> ((offset & 7) * 8)) & 0xff;
  return static_cast<char>('a' + byte % 26);
}

void fill_pattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  // Must stay the same derivation as in pattern_byte, or the two functions disagree; it is
  // computed once because the seed is fixed for the call.
  const std::uint64_t salt = mix(seed);
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t at = offset + i;
    std::uint64_t word = mix((at >> 3) ^ salt);
    // The first word may be entered midway and the last left early: offset 13 with n = 10 takes
    // bytes 5 to 7 of word 1, then bytes 0 to 6 of word 2.
    for (unsigned b = static_cast<unsigned>(at & 7); b < 8 && i < n; ++b, ++i) {
      out[i] = static_cast<char>('a' + (static_cast<unsigned>(word >> (b * 8)) & 0xff) % 26);
    }
  }
}

bool PatternCheck::feed(std::string_view bytes) {
  if (wrongAt_) {
    // After a mismatch the bytes are only counted, so wrongAt_ keeps the first wrong offset.
    size_ += bytes.size();
    return false;
  }
  std::vector<char> expected(std::min(bytes.size(), kPiece));
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), expected.size());
    fill_pattern(seed_, size_, expected.data(), n);
    if (std::memcmp(expected.data(), bytes.data(), n) != 0) {
      // The scan needs no bound, because memcmp has just found a difference within these n bytes.
      std::size_t i = 0;
      while (expected[i] == bytes[i]) ++i;
      wrongAt_ = size_ + i;
      // Adds the failing piece and all that follows it. With 100,000 bytes fed to a new checker
      // and a fault at 70,000, the first piece brings size_ to 65,536, i stops at 4,464, and the
      // remaining 34,464 bytes are added here.
      size_ += bytes.size();
      return false;
    }
    size_ += n;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string PatternCheck::error() const {
  return wrongAt_ ? "wrong byte at offset " + std::to_string(*wrongAt_) : std::string();
}

namespace {

// Yields prefix, pattern and suffix in turn, then an empty view as the end. The views point into
// members, so a piece of the pattern holds only until the next read overwrites piece_.
class PatternBody final : public net::BodySource {
 public:
  PatternBody(std::string prefix, std::uint64_t seed, std::uint64_t size, std::string suffix)
      : prefix_(std::move(prefix)), suffix_(std::move(suffix)), seed_(seed), size_(size) {}

  std::optional<std::uint64_t> size() const override { return prefix_.size() + size_ + suffix_.size(); }

  asio::awaitable<Result<std::string_view>> read(Context ctx) override {
    if (ctx.done()) co_return fail(ctx.cause());
    // An empty prefix must fall through to the pattern, because returning its empty view would
    // look like the end of the body; the suffix is treated alike.
    if (!prefixSent_) {
      prefixSent_ = true;
      if (!prefix_.empty()) co_return std::string_view(prefix_);
    }
    if (at_ < size_) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at_, kPiece));
      piece_.resize(n);
      fill_pattern(seed_, at_, piece_.data(), n);
      at_ += n;
      co_return std::string_view(piece_);
    }
    if (!suffixSent_) {
      suffixSent_ = true;
      if (!suffix_.empty()) co_return std::string_view(suffix_);
    }
    co_return std::string_view();
  }

  // Resetting the positions is enough to send identical bytes again, as the pattern depends only
  // on seed and offset.
  bool rewind() override {
    prefixSent_ = suffixSent_ = false;
    at_ = 0;
    return true;
  }

 private:
  std::string prefix_, suffix_, piece_;
  std::uint64_t seed_, size_;
  std::uint64_t at_ = 0;
  bool prefixSent_ = false, suffixSent_ = false;
};

}  // namespace

std::shared_ptr<net::BodySource> pattern_body(std::string prefix, std::uint64_t seed, std::uint64_t size,
                                              std::string suffix) {
  return std::make_shared<PatternBody>(std::move(prefix), seed, size, std::move(suffix));
}

}  // namespace harlune::test
