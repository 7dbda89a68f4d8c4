#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/candidates.hpp"

namespace harlune::discovery {
namespace {

struct Want {
  std::string base;
  std::string hint;
  bool manual;
};

void expectCandidates(const Options& opts, const std::vector<Want>& want) {
  auto got = candidates(opts);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].base, want[i].base) << "#" << i;
    EXPECT_EQ(got[i].hint, want[i].hint) << "#" << i;
    EXPECT_EQ(got[i].manual, want[i].manual) << "#" << i;
  }
}

const std::vector<Want> wellKnown = {
    {"http://127.0.0.1:11434", "Ollama", false},
    {"http://127.0.0.1:1234", "LM Studio", false},
    {"http://127.0.0.1:8000", "vLLM", false},
    {"http://127.0.0.1:8080", "llama.cpp / LocalAI", false},
    {"http://127.0.0.1:5000", "text-generation-webui", false},
    {"http://127.0.0.1:7860", "text-generation-webui", false},
    {"http://127.0.0.1:1337", "Jan", false},
    {"http://127.0.0.1:5001", "KoboldCpp", false},
};

TEST(Candidates, DefaultsAreTheWellKnownPortsInOrder) {
  Options opts;
  opts.Host = "127.0.0.1";
  expectCandidates(opts, wellKnown);
}

TEST(Candidates, ManualFirstNormalisedAndBadOnesDropped) {
  Options opts;
  opts.Host = "127.0.0.1";
  opts.Manual = {"localhost:8000/", "ftp://x", "", "http://localhost:8000", "127.0.0.1:1234"};
  std::vector<Want> want = {{"http://localhost:8000", "", true}, {"http://127.0.0.1:1234", "", true}};
  for (const auto& w : wellKnown) {
    if (w.base != "http://127.0.0.1:1234") want.push_back(w);  // the manual entry came first
  }
  expectCandidates(opts, want);

  opts.NoDiscover = true;
  opts.OllamaHost = "0.0.0.0";
  expectCandidates(opts, {{"http://localhost:8000", "", true}, {"http://127.0.0.1:1234", "", true}});
}

TEST(Candidates, OllamaHostRules) {
  struct Case {
    std::string env;
    std::string want;  // empty: no extra candidate
  } cases[] = {
      {"0.0.0.0", "http://127.0.0.1:11434"},
      {"0.0.0.0:9999", "http://127.0.0.1:9999"},
      {"https://ollama.lan", "https://ollama.lan:11434"},
      {"http://ollama.lan/base/", "http://ollama.lan:11434/base"},
      {"[::1]", "http://[::1]:11434"},
      {"ftp://nope", ""},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.Host = "127.0.0.1";
    opts.OllamaHost = c.env;
    opts.Ports = std::vector<int>{11434};
    auto got = candidates(opts);
    std::vector<Want> want;
    if (!c.want.empty()) want.push_back({c.want, "Ollama", false});
    if (c.want != "http://127.0.0.1:11434") want.push_back({"http://127.0.0.1:11434", "", false});
    SCOPED_TRACE(c.env);
    expectCandidates(opts, want);
  }
}

TEST(Candidates, PortsReplaceTheTableEvenWhenEmpty) {
  Options opts;
  opts.Host = "127.0.0.1";
  opts.Ports = std::vector<int>{4000, 4001, 4000};
  expectCandidates(opts, {{"http://127.0.0.1:4000", "", false}, {"http://127.0.0.1:4001", "", false}});
  opts.Ports = std::vector<int>{};
  expectCandidates(opts, {});
}

TEST(OllamaHostFromEnv, ReadsTheVariable) {
  EXPECT_EQ(OllamaHostFromEnv([](std::string_view name) { return name == "OLLAMA_HOST" ? "0.0.0.0" : "x"; }),
            "0.0.0.0");
  EXPECT_EQ(OllamaHostFromEnv([](std::string_view) { return std::string(); }), "");
}

}  // namespace
}  // namespace harlune::discovery
