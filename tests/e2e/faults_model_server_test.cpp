// A local model server that fails: one that drops its connection in the
// middle of an answer, and one that takes the request and never answers.
// The caller must learn of it (an answer visibly cut short, or an error)
// instead of receiving something that looks whole, and the stream must come
// back free on the relay and on the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "e2e/faults_fixture.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a fault to show on a loaded machine, far shorter than any
// time-out of the relay or the agent.
constexpr Millis kFaultShows = 15s;

struct MidAnswerCase {
  std::string name;
  test::FakeReply reply;
  // The length the head declares; a chunked answer declares none, and its
  // missing last chunk is what marks it cut.
  std::optional<std::uint64_t> declared;
};

std::vector<MidAnswerCase> midAnswerCases() {
  std::vector<MidAnswerCase> cases;
  {
    // The head promises a length the body never reaches.
    test::FakeReply r = test::FakeReply::json(200, std::string(64 * 1024, 'x'));
    r.contentLength = 1 << 20;
    r.ending = test::FakeReply::Ending::Close;
    cases.push_back({"content-length", std::move(r), 1 << 20});
  }
  {
    // Two events of a stream, then the connection closes without the last chunk.
    test::FakeReply r = test::sse_reply({R"({"piece":0})", R"({"piece":1})"});
    r.ending = test::FakeReply::Ending::Close;
    cases.push_back({"chunked", std::move(r), std::nullopt});
  }
  return cases;
}

TEST_F(FaultTest, AModelServerThatDropsItsAnswerMidwayCutsTheCallersAnswerVisibly) {
  // One stream only: every failed answer must give it back on both sides
  // before the next request can be served.
  relaySettings.maxStreams = 1;
  StartRelay();
  Agent& agent = StartAgent();

  for (MidAnswerCase& c : midAnswerCases()) {
    SCOPED_TRACE(c.name);
    openai.answer([reply = c.reply](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
      if (r.target != "/v1/chat/completions") return std::nullopt;
      return reply;
    });
    const auto started = Clock::now();
    test::Fetched got = Call("POST", agent.publicURL + "/v1/chat/completions", Auth(), std::string(kStreamedChat), kFaultShows);
    const bool cleanError = got.status >= 500 && !got.error;
    const bool visiblyCut = got.status == 200 && got.error && got.body.size() < c.declared.value_or(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(cleanError || visiblyCut) << "status " << got.status << ", " << got.body.size() << " bytes, error \""
                                          << got.error.message() << "\"";
    EXPECT_LT(Clock::now() - started, kFaultShows);

    // The model server's connection is gone and the stream is free again.
    openai.answer({});
    EXPECT_TRUE(WaitServed(agent));
  }
}

TEST_F(FaultTest, ACallerGivesUpOnAModelServerThatNeverAnswersAndItsStreamComesBack) {
  // Neither the agent nor the relay gives a silent model server less than
  // minutes for its head (a large model may take that long to load), so the
  // caller's own deadline ends the wait; the stream must not outlive it.
  relaySettings.maxStreams = 1;
  StartRelay();
  Agent& agent = StartAgent();
  openai.answer([](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
    if (r.target != "/v1/chat/completions") return std::nullopt;
    test::FakeReply silent;
    silent.noAnswer = true;  // reads on until the agent hangs up
    return silent;
  });

  constexpr Millis kPatience = 2s;
  auto impatient = [&]() -> asio::awaitable<test::Fetched> {
    net::HttpRequest request = Post(agent, "/v1/chat/completions", std::string(kStreamedChat));
    co_return co_await test::fetch_all(client, root.with_timeout(kPatience), std::move(request));
  };
  test::Fetched got = Run(impatient());
  EXPECT_TRUE(got.error) << "status " << got.status;
  EXPECT_EQ(got.status, 0) << "an answer came from a server that never answers";

  EXPECT_TRUE(WaitEvents(*relay, {{"event", "request"}, {"note", "caller went away"}}));
  EXPECT_TRUE(WaitEvents(*agent.process, {{"event", "request"}, {"status", "499"}})) << "the agent's stream";
  auto received = openai.received("/v1/chat/completions");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(openai.http().wait_connection_closed(received.back().connection, kStep))
      << "the agent kept waiting on the silent model server";

  openai.answer({});
  EXPECT_TRUE(WaitServed(agent));
}

}  // namespace
}  // namespace harlune::e2e
