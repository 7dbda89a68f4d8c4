// Micro-benchmarks of the proxy's per-request checks. Goals: AllowedPath
// under 2 µs; TokensFromTail on a 4 KiB tail under 50 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "modelapi/routes.hpp"
#include "proxy/tokens.hpp"

namespace {

using namespace harlune::proxy;

void BM_AllowedPath_Exact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AllowedPath("POST", "/v1/chat/completions"));
}
BENCHMARK(BM_AllowedPath_Exact);

void BM_AllowedPath_GeminiAction(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(AllowedPath("POST", "/v1beta/models/gemini-1.5-pro:streamGenerateContent?alt=sse"));
  }
}
BENCHMARK(BM_AllowedPath_GeminiAction);

void BM_AllowedPath_RefusedEncodedDots(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AllowedPath("GET", "/v1/models/%2e%2e/%2e%2e/api/delete"));
}
BENCHMARK(BM_AllowedPath_RefusedEncodedDots);

// The end of an OpenAI-style stream: chunks of deltas, then the usage chunk.
std::string sseTail() {
  std::string all;
  for (int i = 0; all.size() < 8192; ++i) {
    all += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"t)" +
           std::to_string(i) + "\"}}]}\n\n";
  }
  all += R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":345,"total_tokens":357}})"
         "\n\ndata: [DONE]\n\n";
  return all.substr(all.size() - kTailBytes);
}

void BM_TokensFromTail_4KiB(benchmark::State& state) {
  const std::string tail = sseTail();
  for (auto _ : state) benchmark::DoNotOptimize(TokensFromTail(tail));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(tail.size()));
}
BENCHMARK(BM_TokensFromTail_4KiB);

// An NDJSON tail holding a usage field on every line.
void BM_TokensFromTail_4KiB_ManyFields(benchmark::State& state) {
  std::string all;
  for (int i = 0; all.size() < kTailBytes; ++i) {
    all += R"({"message":{"content":"x"},"done":false,"eval_count":)" + std::to_string(i) + "}\n";
  }
  const std::string tail = all.substr(all.size() - kTailBytes);
  for (auto _ : state) benchmark::DoNotOptimize(TokensFromTail(tail));
}
BENCHMARK(BM_TokensFromTail_4KiB_ManyFields);

}  // namespace

BENCHMARK_MAIN();
