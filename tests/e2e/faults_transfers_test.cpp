// Large transfers under load: many callers downloading at full speed through
// one agent, a slow reader beside fast ones, and uploads at the relay's body
// limit. Every byte is checked against a pattern that differs per request,
// so a lost, repeated or misrouted piece shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "e2e/faults_fixture.hpp"
#include "support/byte_pattern.hpp"
#include "support/process_stats.hpp"

namespace harlune::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooSlowNote = "caller too slow: stream cancelled";

TEST_F(FaultTest, CallersDownloadingLargeAnswersAtOnceAllGetThemIntact) {
  // Eight callers at full speed and one reading at 1 MiB/s, through one
  // agent with the relay's default buffer: every answer is many buffers
  // long, so each arrives only if the relay holds the agent back instead of
  // cutting anyone, and the relay's memory stays within the buffers.
  constexpr std::uint64_t kCallers = 8;
  constexpr std::uint64_t kBuffer = 4 * kMiB;  // the relay's default
  constexpr std::uint64_t kSlowRate = 1 * kMiB;
  const std::uint64_t size = Scaled(64 * kMiB);
  const std::uint64_t slowSize = Scaled(8 * kMiB);
  relaySettings.maxStreams = 2 * kCallers;
  StartRelay();
  Agent& agent = StartAgent();
  openai.answer(PatternAnswers());
  ASSERT_TRUE(WaitServed(agent));
  const auto idle = test::resident_bytes(relay->pid());
  ASSERT_TRUE(idle);
  const bool peakReset = test::reset_peak_resident(relay->pid());

  std::vector<asio::awaitable<std::string>> downloads;
  for (std::uint64_t i = 0; i < kCallers; ++i) {
    downloads.push_back(Download(PatternRequest(agent, 100 + i, size), 100 + i, size));
  }
  downloads.push_back(Download(PatternRequest(agent, 99, slowSize), 99, slowSize, kSlowRate));
  std::vector<std::string> results = RunAll(std::move(downloads));
  for (std::uint64_t i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], "ok") << "caller " << i;
  EXPECT_EQ(results[kCallers], "ok") << "the caller reading at 1 MiB/s";

  // A caller that reads is never cut, however far the others' answers run ahead.
  EXPECT_TRUE(WaitEvents(*relay, {{"event", "request"}, {"path", "/e/acme/v1/completions"}}, kCallers + 1));
  EXPECT_TRUE(EventsOf(*relay, {{"event", "request"}, {"note", std::string(kTooSlowNote)}}).empty()) << relay->out();
  for (const auto& e : EventsOf(*relay, {{"event", "request"}, {"path", "/e/acme/v1/completions"}})) {
    EXPECT_EQ(e.at("status").as_int64(), 200);
  }
  EXPECT_TRUE(WaitServed(agent));
  if (MemoryUnmeasurable() || !peakReset) return;
  auto peak = test::peak_resident_bytes(relay->pid());
  ASSERT_TRUE(peak);
  EXPECT_LE(*peak, *idle + (kCallers + 1) * kBuffer + 16 * kMiB)
      << "idle " << (*idle >> 20) << " MiB, peak " << (*peak >> 20) << " MiB";
}

TEST_F(FaultTest, ASlowCallerCompletesBesideFastOnesThatAreNotHeldBack) {
  // The slow caller's answer is many times the relay's buffer for one
  // stream: it completes only if the relay and agent hold it back instead
  // of cutting it, and the fast callers only finish first if holding it
  // back leaves the agent's connection free for them.
  constexpr std::uint64_t kBuffer = 256 * 1024;
  constexpr std::uint64_t kSlowRate = 256 * 1024;  // bytes per second
  const std::uint64_t slowSize = Scaled(4 * kMiB);
  const std::uint64_t fastSize = Scaled(8 * kMiB);
  constexpr std::uint64_t kFast = 4;
  relaySettings.streamBufferBytes = kBuffer;
  StartRelay();
  Agent& agent = StartAgent();
  openai.answer(PatternAnswers());

  std::vector<Clock::time_point> finished(kFast + 1);
  auto timed = [](asio::awaitable<std::string> task, Clock::time_point* at) -> asio::awaitable<std::string> {
    std::string result = co_await std::move(task);
    *at = Clock::now();
    co_return result;
  };
  std::vector<asio::awaitable<std::string>> tasks;
  tasks.push_back(timed(Download(PatternRequest(agent, 1, slowSize), 1, slowSize, kSlowRate), &finished[0]));
  for (std::uint64_t i = 1; i <= kFast; ++i) {
    tasks.push_back(timed(Download(PatternRequest(agent, 10 + i, fastSize), 10 + i, fastSize), &finished[i]));
  }
  std::vector<std::string> results = RunAll(std::move(tasks));
  EXPECT_EQ(results[0], "ok") << "the slow caller";
  for (std::uint64_t i = 1; i <= kFast; ++i) {
    EXPECT_EQ(results[i], "ok") << "fast caller " << i;
    EXPECT_LT(finished[i], finished[0]) << "fast caller " << i << " waited for the slow one";
  }
  EXPECT_TRUE(EventsOf(*relay, {{"event", "request"}, {"note", std::string(kTooSlowNote)}}).empty()) << relay->out();
  EXPECT_TRUE(WaitServed(agent));
}

// The JSON frame around an upload's pattern bytes; the seed is in the frame,
// so the model server knows which pattern to expect.
std::string uploadPrefix(std::uint64_t seed) {
  return R"({"model":"gpt-e2e","user":"upload-)" + std::to_string(seed) + R"(","input":")";
}
constexpr std::string_view kUploadSuffix = R"("})";

// The model server's verdict on an upload of `total` bytes: "ok", or what
// is wrong with the body it received.
std::string checkUpload(const test::RecordedRequest& r, std::uint64_t total) {
  if (!r.complete) return "the body arrived incomplete";
  if (r.body.size() != total) return "the body has " + std::to_string(r.body.size()) + " bytes";
  constexpr std::string_view kUser = R"("user":"upload-)";
  auto at = r.body.find(kUser);
  if (at == std::string::npos || at > 64) return "no seed in the body";
  std::uint64_t seed = std::strtoull(r.body.c_str() + at + kUser.size(), nullptr, 10);
  const std::string prefix = uploadPrefix(seed);
  if (!r.body.starts_with(prefix) || !r.body.ends_with(kUploadSuffix)) return "the body's JSON frame changed";
  test::PatternCheck check(seed);
  check.feed(std::string_view(r.body).substr(prefix.size(), total - prefix.size() - kUploadSuffix.size()));
  return check.ok() ? "ok" : "upload " + std::to_string(seed) + ": " + check.error();
}

TEST_F(FaultTest, UploadsAtTheBodyLimitArriveIntactAloneAndTwoAtOnce) {
  // The relay's default limit on request bodies, reached exactly.
  const std::uint64_t total = Scaled(64 * kMiB);
  StartRelay();
  Agent& agent = StartAgent();
  // The server checks each body where it lies and answers its verdict: no
  // copy of hundreds of mebibytes leaves it.
  auto uploads = std::make_shared<std::atomic<int>>(0);
  openai.answer([total, uploads](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    if (r.target != "/v1/embeddings") return std::nullopt;
    ++*uploads;
    return test::FakeReply::json(200, R"({"verdict":")" + checkUpload(r, total) + R"("})");
  });
  auto upload = [this, &agent, total](std::uint64_t seed) -> asio::awaitable<std::string> {
    const std::string prefix = uploadPrefix(seed);
    net::HttpRequest request = Post(agent, "/v1/embeddings", "");
    request.body = test::pattern_body(prefix, seed, total - prefix.size() - kUploadSuffix.size(),
                                      std::string(kUploadSuffix));
    test::Fetched got = co_await test::fetch_all(client, root, std::move(request));
    if (got.error) co_return "upload " + std::to_string(seed) + ": " + got.error.message();
    co_return std::to_string(got.status) + " " + got.body;
  };

  for (const std::vector<std::uint64_t>& round : {std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{2, 3}}) {
    SCOPED_TRACE(std::to_string(round.size()) + " at once");
    std::vector<asio::awaitable<std::string>> tasks;
    for (std::uint64_t seed : round) tasks.push_back(upload(seed));
    for (const std::string& answer : RunAll(std::move(tasks))) EXPECT_EQ(answer, R"(200 {"verdict":"ok"})");
  }
  EXPECT_EQ(uploads->load(), 3) << "uploads that reached the model server";
}

}  // namespace
}  // namespace harlune::e2e
