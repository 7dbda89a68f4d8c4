/*
 * Builds checkable answers, runs many callers at once and polls for what a fault leaves behind.
 * The seed and size of an answer travel inside the prompt text: the model server's answer function
 * parses them back out, and the download checks the received bytes against the same seed.
 * Coroutines progress only while the test's loop is driven, so batches, pauses and polls all go
 * through Run. The waits for descriptors are built on the general poll, which pauses between
 * looks.
 */
#include "e2e/faults_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <charconv>
#include <memory>

#include "support/byte_pattern.hpp"
#include "support/emulation.hpp"
#include "support/fake_streaming_server.hpp"
#include "support/process_stats.hpp"

namespace harlune::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The trailing space belongs to the word, so the text after a match starts at the seed's first
// digit.
constexpr std::string_view kPatternWord = "pattern ";

// Reads the unsigned number at the start of `text` and moves past it and one separator.
bool takeNumber(std::string_view& text, std::uint64_t& out) {
  // Accepts no leading space or sign; a number too large for 64 bits fails as well, and `text`
  // then stays unmoved.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  // The separator may be any character: `7 4096"}` becomes `4096"}` after the seed, then `}` once
  // the closing quote is dropped.
  if (!text.empty()) text.remove_prefix(1);
  return true;
}

}  // namespace

std::uint64_t Scaled(std::uint64_t bytes) { return test::emulated() ? bytes / 16 : bytes; }

bool MemoryUnmeasurable() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return test::emulated();
#endif
}

std::string PatternPrompt(std::uint64_t seed, std::uint64_t bytes) {
  // Seed 7 and 4096 bytes give the prompt "pattern 7 4096"; nothing in it needs JSON escaping.
  return R"({"model":"gpt-e2e","prompt":")" + std::string(kPatternWord) + std::to_string(seed) + " " +
         std::to_string(bytes) + R"("})";
}

ModelServer::Answer PatternAnswers() {
  return [](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    auto at = r.body.find(kPatternWord);
    if (r.method != "POST" || at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(r.body).substr(at + kPatternWord.size());
    std::uint64_t seed = 0, bytes = 0;
    // A malformed prompt gets a 400, which Download reports as "status 400".
    if (!takeNumber(rest, seed) || !takeNumber(rest, bytes)) return test::FakeReply::text(400, "bad pattern prompt");
    test::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generatedBytes = bytes;
    reply.patternSeed = seed;
    return reply;
  };
}

net::HttpRequest FaultTest::Post(const Agent& agent, std::string path, std::string body) const {
  net::HttpRequest r;
  r.method = "POST";
  r.url = agent.publicURL + path;
  r.headers = Auth();
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = net::body_from_string(std::move(body));
  return r;
}

net::HttpRequest FaultTest::PatternRequest(const Agent& agent, std::uint64_t seed, std::uint64_t bytes) const {
  return Post(agent, "/v1/completions", PatternPrompt(seed, bytes));
}

asio::awaitable<std::string> FaultTest::Download(net::HttpRequest request, std::uint64_t seed, std::uint64_t bytes,
                                                 std::uint64_t bytesPerSecond) {
  // Taken before the request is sent, so time spent waiting for the head counts towards the rate,
  // and a late answer is read at full speed until it catches up.
  const auto started = Clock::now();
  auto response = co_await client.send(root, std::move(request));
  if (!response) co_return "send: " + response.error().message();
  if (response->status() != 200) co_return "status " + std::to_string(response->status());
  test::PatternCheck check(seed);
  for (;;) {
    auto piece = co_await response->read(root);
    if (!piece) co_return "cut after " + std::to_string(check.size()) + " bytes: " + piece.error().message();
    // An empty piece is the regular end of the body; a cut arrives as an error above.
    if (piece->empty()) break;
    if (!check.feed(*piece)) co_return check.error();
    // At 524288 bytes per second, the first 1048576 bytes are due 2 s after the start. The test
    // for 0 also keeps the division valid.
    if (bytesPerSecond > 0) {
      // Ahead of the rate: wait until these bytes are due.
      const auto due = started + std::chrono::microseconds(check.size() * 1'000'000 / bytesPerSecond);
      if (const auto now = Clock::now(); due > now) co_await root.sleep(due - now);
    }
  }
  // An answer can end cleanly and match the pattern so far, yet be too short.
  if (check.size() != bytes) co_return "ended after " + std::to_string(check.size()) + " of " + std::to_string(bytes) + " bytes";
  co_return std::string("ok");
}

std::vector<std::string> FaultTest::RunAll(std::vector<asio::awaitable<std::string>> tasks, Millis limit) {
  struct Shared {
    std::vector<std::string> results;
    std::size_t left = 0;
  };
  // Shared ownership, because a task that outlasts `limit` still writes its slot after this
  // function has returned.
  auto shared = std::make_shared<Shared>();
  shared->results.assign(tasks.size(), "did not finish");
  shared->left = tasks.size();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The lambda captures nothing: its arguments live in the coroutine's frame, while captures
    // would die with the temporary lambda.
    asio::co_spawn(
        io,
        [](asio::awaitable<std::string> task, std::shared_ptr<Shared> shared, std::size_t i) -> asio::awaitable<void> {
          shared->results[i] = co_await std::move(task);
          // Not reached if the task throws: its slot keeps "did not finish" and the wait lasts
          // until `limit`.
          --shared->left;
        }(std::move(tasks[i]), shared, i),
        asio::detached);
  }
  // The tasks run while this waits; each finished one is counted.
  Run(
      [](Context ctx, std::shared_ptr<Shared> shared) -> asio::awaitable<void> {
        while (shared->left > 0 && co_await ctx.sleep(10ms)) {
        }
      }(root, shared),
      limit);
  // A copy, which leaves the shared vector in place for late tasks.
  return shared->results;
}

::testing::AssertionResult FaultTest::WaitServed(const Agent& agent, Millis limit) {
  const auto deadline = Clock::now() + limit;
  test::Fetched got;
  for (;;) {
    got = Call("POST", agent.publicURL + "/v1/chat/completions", Auth(), std::string(kSmallChat), limit);
    if (got.status == 200) return ::testing::AssertionSuccess();
    // Checked after the call, so at least one request is made however short the limit.
    if (Clock::now() > deadline) break;
    // Polled: a machine coming back online announces itself to the relay, not to callers.
    Pause(100ms);
  }
  return ::testing::AssertionFailure() << "no request was served within " << limit.count() << " ms; last answer "
                                       << got.status << " " << got.body << " " << got.error.message();
}

std::uint64_t FaultTest::Descriptors(int pid) {
  auto n = test::open_descriptors(pid);
  // EXPECT, because a fatal ASSERT needs a function returning void.
  EXPECT_TRUE(n) << "cannot read the descriptors of process " << pid;
  return n.value_or(0);
}

::testing::AssertionResult FaultTest::WaitFor(const std::function<bool()>& done, std::string_view what, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
    // Drives the loop, so background coroutines go on between looks.
    Pause(50ms);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FaultTest::WaitDescriptorsAtMost(int pid, std::uint64_t most, Millis limit) {
  // Declared outside the lambda so that the failure message can give the last reading.
  std::optional<std::uint64_t> n;
  auto few = [&] {
    n = test::open_descriptors(pid);
    // An unreadable count is not taken as few, so a process that has gone does not pass.
    return n && *n <= most;
  };
  auto got = WaitFor(few, "at most " + std::to_string(most) + " descriptors of process " + std::to_string(pid), limit);
  if (!got) got << "; it has " << n.value_or(0);
  return got;
}

void FaultTest::Pause(Millis d) {
  // The limit exceeds the sleep by kStep, so the sleep ends first.
  Run([](Context ctx, Millis d) -> asio::awaitable<void> { co_await ctx.sleep(d); }(root, d), d + kStep);
}

void FaultTest::AnswerStreamedChatsWithoutEnd() {
  openai.answer([](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    // Matches this exact spelling, without a space after the colon; small chats fall through and
    // are still answered.
    if (r.target != "/v1/chat/completions" || r.body.find("\"stream\":true") == std::string::npos) return std::nullopt;
    test::FakeReply reply = test::sse_reply({R"({"piece":0})"});
    reply.ending = test::FakeReply::Ending::Hold;
    return reply;
  });
}

}  // namespace harlune::e2e
