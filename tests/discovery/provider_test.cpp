#include <gtest/gtest.h>

#include <vector>

#include "discovery/provider.hpp"

namespace harlune::discovery {
namespace {

Provider make(std::string id, std::vector<std::string> models, std::vector<std::string> loaded = {}) {
  Provider p;
  p.ID = std::move(id);
  p.Dialects = {"ollama-native", "openai"};
  p.Models = std::move(models);
  p.Loaded = std::move(loaded);
  return p;
}

TEST(ProviderKey, JoinsIdDialectsAndSortedLists) {
  EXPECT_EQ(make("p-a", {"m2", "m1"}, {"l2", "l1"}).key(), "p-a|ollama-native,openai|m1,m2|l1,l2");
  EXPECT_EQ(make("p-a", {}).key(), "p-a|ollama-native,openai||");
}

TEST(SameProviders, ComparesByKeyPositionByPosition) {
  std::vector<Provider> before = {make("p-a", {"m1"}, {"x", "y"}), make("p-b", {})};

  auto reordered = before;
  reordered[0].Loaded = {"y", "x"};
  reordered[0].Label = "other label";
  reordered[0].BaseURL = "http://elsewhere";
  reordered[1].Manual = true;
  EXPECT_TRUE(sameProviders(before, reordered));

  auto loadedMore = before;
  loadedMore[0].Loaded.push_back("z");
  EXPECT_FALSE(sameProviders(before, loadedMore));

  auto dialectOrder = before;
  dialectOrder[1].Dialects = {"openai", "ollama-native"};
  EXPECT_FALSE(sameProviders(before, dialectOrder));

  EXPECT_FALSE(sameProviders(before, std::vector<Provider>{before[0]}));
  EXPECT_FALSE(sameProviders(before, std::vector<Provider>{before[1], before[0]}));
  EXPECT_TRUE(sameProviders(std::vector<Provider>{}, std::vector<Provider>{}));
}

TEST(ProviderLabel, KindThenHostAndPort) {
  EXPECT_EQ(providerLabel(false, "LM Studio", "http://127.0.0.1:1234"), "LM Studio (127.0.0.1:1234)");
  EXPECT_EQ(providerLabel(false, "", "http://10.0.0.5:8000/v1"), "model server (10.0.0.5:8000)");
  EXPECT_EQ(providerLabel(true, "vLLM", "http://[::1]:8000"), "Ollama ([::1]:8000)");
}

}  // namespace
}  // namespace harlune::discovery
