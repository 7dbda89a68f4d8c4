#include <gtest/gtest.h>

#include <string>

#include "discovery/provider_id.hpp"

namespace harlune::discovery {
namespace {

TEST(ProviderID, DerivesFromHostPortAndPath) {
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:11434", "p-127-0-0-1-11434"},
      {"https://127.0.0.1:11434", "p-127-0-0-1-11434"},
      {"http://[::1]:8000", "p-1-8000"},
      {"http://10.0.0.5:8000/v1", "p-10-0-0-5-8000-v1"},
      {"http://gpu_box:8000/a+b", "p-gpu_box-8000-a_b"},
      // A decoded multi-byte character becomes one "_".
      {"http://host/caf%C3%A9", "p-host-caf_"},
      {"http://host/%FF", "p-host-_"},
      {"not a url", "p-unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderID(c.base), c.want) << c.base;
  }
}

TEST(ProviderID, LongIdsEndInTheHashOfTheBase) {
  // "p-" + host "h" + 66 path characters + separators: 70 bytes before cutting.
  const std::string base = "http://h/" + std::string(66, 'a');
  const std::string id = ProviderID(base);
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.substr(0, 55), ("p-h-" + std::string(51, 'a')));
  char tail[16];
  std::snprintf(tail, sizeof tail, "-%08x", fnv1a32(base));
  EXPECT_EQ(id.substr(55), tail);

  // Two long bases that differ only beyond the cut get different ids.
  EXPECT_NE(ProviderID(base + "x"), ProviderID(base + "y"));

  // 64 bytes are kept whole.
  const std::string exact = "http://h/" + std::string(60, 'b');
  EXPECT_EQ(ProviderID(exact), "p-h-" + std::string(60, 'b'));
}

TEST(Fnv1a32, MatchesTheReferenceVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace harlune::discovery
