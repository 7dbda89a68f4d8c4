// A byte pattern that depends on a seed and on each byte's offset, for
// bodies far too large to keep: the sender makes it piece by piece and the
// receiver checks it as it arrives, so a lost, repeated, misplaced or
// foreign piece shows at its first byte. The bytes are lower-case letters,
// so a pattern fits inside a JSON string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace harlune::test {

char pattern_byte(std::uint64_t seed, std::uint64_t offset);
// Writes the `n` pattern bytes from `offset` on to `out`.
void fill_pattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n);

// Checks a body piece by piece against the pattern.
class PatternCheck {
 public:
  explicit PatternCheck(std::uint64_t seed) : seed_(seed) {}
  // Checks the next bytes; false from the first wrong byte on.
  bool feed(std::string_view bytes);
  bool ok() const { return !wrongAt_; }
  // The bytes taken so far.
  std::uint64_t size() const { return size_; }
  // "" while every byte was right, else where the first wrong one was.
  std::string error() const;

 private:
  std::uint64_t seed_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> wrongAt_;
};

// A request body of `prefix`, `size` pattern bytes and `suffix`, made 64 KiB
// at a time and sent with its length.
std::shared_ptr<net::BodySource> pattern_body(std::string prefix, std::uint64_t seed, std::uint64_t size,
                                              std::string suffix);

}  // namespace harlune::test
