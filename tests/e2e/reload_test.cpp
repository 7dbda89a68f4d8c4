// The relay's configuration changing under running traffic: SIGHUP to
// harlune-relay rereads its file while an agent is online and a caller's
// streamed answer is half-way, and SIGTERM turns /readyz to 503 while
// running answers finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/tunnel_fixture.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNewApiKey = "e2e-rotated-api-key-0123456789abcdef";
constexpr std::string_view kChat = R"({"model":"gpt-e2e","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamedChat =
    R"({"model":"gpt-e2e","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// A relay with an agent online, whose OpenAI server streams answers of two
// events, the second held back until the test releases it: a caller is then
// mid-answer for as long as the test needs.
class RelaySignals : public TunnelTest {
 protected:
  void SetUp() override {
    StartRelay();
    agent = &StartAgent();
    openai.answer([events = events, gate = gate](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
      if (r.method != "POST" || r.body.find("\"stream\":true") == std::string::npos) return std::nullopt;
      return test::sse_reply(events, &gate);
    });
  }
  void TearDown() override { gate.open(); }

  std::string ChatURL() const { return agent->publicURL + "/v1/chat/completions"; }

  // Sends the streamed chat with `key` and reads its first event: "ok", or
  // what went wrong.
  asio::awaitable<std::string> Begin(std::string key) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = ChatURL();
    request.headers = {{"Authorization", "Bearer " + key}};
    request.body = net::body_from_string(std::string(kStreamedChat));
    auto response = co_await client.send(root, std::move(request));
    if (!response) co_return "send: " + response.error().message();
    if (response->status() != 200) co_return "status " + std::to_string(response->status());
    std::string body;
    while (body.size() < test::sse_event(events[0]).size()) {
      auto piece = co_await response->read(root);
      if (!piece) co_return "read: " + piece.error().message();
      if (piece->empty()) co_return "ended after " + body;
      body.append(*piece);
    }
    if (body != test::sse_event(events[0])) co_return "first event: " + body;
    streaming.emplace(std::move(*response));
    co_return std::string("ok");
  }

  // Lets the second event out and reads the answer to its end.
  asio::awaitable<std::string> Finish() {
    gate.release();
    std::string body;
    for (;;) {
      auto piece = co_await streaming->read(root);
      if (!piece) co_return "cut: " + piece.error().message() + " after " + body;
      if (piece->empty()) break;
      body.append(*piece);
    }
    streaming.reset();
    if (body != test::sse_event(events[1])) co_return "rest: " + body;
    co_return std::string("ok");
  }

  const std::vector<std::string> events{R"({"piece":0})", R"({"piece":1})"};
  test::StreamGate gate;
  Agent* agent = nullptr;
  std::optional<net::HttpResponse> streaming;
};

TEST_F(RelaySignals, SighupRotatesTheApiKeyWithoutDroppingTheAgentOrTheAnswerInFlight) {
  ASSERT_EQ(Run(Begin(std::string(kApiKey))), "ok");

  relaySettings.apiKeys = {std::string(kNewApiKey)};
  WriteRelayConfig();
  relay->signal(SIGHUP);
  ASSERT_TRUE(relay->wait_output("reloaded ", kStep));
  // --listen on the command line still wins over the file: nothing waits
  // for a restart.
  EXPECT_THAT(relay->out(), Not(HasSubstr("restart")));

  test::Fetched old = Call("POST", ChatURL(), Auth(), std::string(kChat));
  EXPECT_EQ(old.status, 401) << old.body;
  test::Fetched fresh = Call("POST", ChatURL(), {{"Authorization", "Bearer " + std::string(kNewApiKey)}}, std::string(kChat));
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, R"({"served_by":"openai"})");

  // The caller who started under the old key gets the rest of the answer.
  EXPECT_EQ(Run(Finish()), "ok");

  // Nobody was dropped or came back.
  EXPECT_EQ(EventsOf(*agent->process, {{"event", "online"}}).size(), 1u);
  EXPECT_TRUE(EventsOf(*agent->process, {{"event", "state"}, {"state", "reconnecting"}}).empty());
  EXPECT_TRUE(EventsOf(*relay, {{"event", "agent"}, {"state", "offline"}}).empty());
  EXPECT_EQ(relay->err(), "");
  EXPECT_EQ(agent->process->err(), "");
}

TEST_F(RelaySignals, ABrokenFileOnSighupChangesNothing) {
  ASSERT_EQ(Run(Begin(std::string(kApiKey))), "ok");
  tmp.write("relay.json", R"({"workspaces": [{"id": "acme", "apiKeys": []}], "limits": {"maxStreams": 0}})");
  relay->signal(SIGHUP);
  ASSERT_TRUE(relay->wait_output("reload " + tmp.file("relay.json") + ": ", kStep));
  EXPECT_EQ(Call("POST", ChatURL(), Auth(), std::string(kChat)).status, 200);
  EXPECT_EQ(Run(Finish()), "ok");
  EXPECT_TRUE(EventsOf(*relay, {{"event", "agent"}, {"state", "offline"}}).empty());
}

TEST_F(RelaySignals, SigtermTurnsReadyzTo503WhileTheRunningAnswerFinishes) {
  EXPECT_EQ(Call("GET", relayURL + "/readyz", {}).status, 200);
  ASSERT_EQ(Run(Begin(std::string(kApiKey))), "ok");

  relay->signal(SIGTERM);
  ASSERT_TRUE(relay->wait_output("shutting down", kStep));
  test::Fetched draining = Call("GET", relayURL + "/readyz", {});
  EXPECT_EQ(draining.status, 503) << draining.body;
  EXPECT_THAT(draining.body, HasSubstr("draining"));

  EXPECT_EQ(Run(Finish()), "ok");
  test::RunResult r = relay->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace harlune::e2e
