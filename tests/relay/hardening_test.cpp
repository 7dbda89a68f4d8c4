// What the relay does so that no caller or agent can take more than its
// share: answers that cannot act on the shared origin, busy machines told
// to retry, plan limits that hold when machines connect at once, answers
// that stop arriving, and uploads that trickle.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_server.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using tcp = asio::ip::tcp;


TEST_F(RelayTest, RelayedAnswersCannotActOnTheSharedOrigin) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler([](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    std::map<std::string, std::string> headers{{"Set-Cookie", "session=stolen; Path=/"},
                                               {"set-cookie2", "old=1"},
                                               {"content-security-policy", "default-src *"},
                                               {"content-type", "text/html"}};
    std::vector<std::string> pieces{"<script>alert(1)</script>"};
    co_await a.Respond(r.start.StreamID, 200, headers, pieces, true);
  });
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}},
                         R"({"model":"llama3"})");
  ASSERT_EQ(answer.status, 200) << answer.error.message();
  for (const auto& [name, value] : answer.headers) {
    EXPECT_FALSE(text::equal_fold(name, "set-cookie") || text::equal_fold(name, "set-cookie2")) << name;
    if (text::equal_fold(name, "content-security-policy")) {
      EXPECT_EQ(value, "sandbox");
    }
  }
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header("Content-Security-Policy"), "sandbox");
  // The relay's own answers on the public side carry the same guards.
  auto refused = CallSync("GET", "/e/prod/v1/models", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  auto models = CallSync("GET", "/e/prod/v1/models", {{"Authorization", Bearer(kAcmeKey)}});
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.header("Content-Security-Policy"), "sandbox");
}

TEST_F(RelayTest, AMachineAtItsLimitIsBusyNotBroken) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  // The agent refuses as it does when a slot it freed a moment ago is not
  // yet free on its side.
  agent->SetHandler([](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    co_await a.Fail(r.start.StreamID, "internal", std::string(protocol::kMessageAgentBusy));
  });
  auto answer = CallSync("POST", "/e/prod/v1/chat/completions", {{"Authorization", Bearer(kAcmeKey)}},
                         R"({"model":"llama3"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("Retry-After"), "1");
  EXPECT_THAT(answer.body, HasSubstr("busy"));
}

TEST_F(RelayTest, ThePlanLimitHoldsWhenMachinesSayHelloAtOnce) {
  config.Workspaces[0].Plan.MaxMachines = 1;
  StartRelay();
  // Both pass the check at the handshake, since neither is online yet; only
  // one may take the place.
  std::vector<Result<std::shared_ptr<TestAgent>>> got;
  Run([&]() -> asio::awaitable<void> {
    auto first = std::make_shared<std::optional<Result<std::shared_ptr<TestAgent>>>>();
    auto second = std::make_shared<std::optional<Result<std::shared_ptr<TestAgent>>>>();
    // Options are made outside the co_await: g++ 12 destroys temporaries
    // inside one twice.
    asio::co_spawn(io, [&, first]() -> asio::awaitable<void> {
      AgentOptions options = AcmeAgent("prod", "machine-1");
      *first = co_await TestAgent::Connect(root, Port(), std::move(options));
    }, asio::detached);
    asio::co_spawn(io, [&, second]() -> asio::awaitable<void> {
      AgentOptions options = AcmeAgent("beta", "machine-2");
      *second = co_await TestAgent::Connect(root, Port(), std::move(options));
    }, asio::detached);
    EXPECT_TRUE(co_await WaitFor([&] { return first->has_value() && second->has_value(); }, 10s));
    if (first->has_value()) got.push_back(std::move(**first));
    if (second->has_value()) got.push_back(std::move(**second));
  }());
  ASSERT_EQ(got.size(), 2u);
  int accepted = 0;
  for (auto& agent : got) {
    if (agent) {
      ++accepted;
      continue;
    }
    const auto* close = agent.error().as<net::CloseKind>();
    ASSERT_TRUE(close || agent.error().as<net::HandshakeStatusKind>()) << agent.error().message();
    if (close) {
      EXPECT_EQ(close->code, protocol::tunnel_server::kClosePlanLimit);
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(Run(WaitFor([&] { return relay->Table().OnlineInScope("w/acme") == 1; })));
}

TEST_F(RelayTest, AnAnswerThatStopsArrivingIsCutAndItsStreamCancelled) {
  config.Limits.StreamIdleTimeout = Millis(1000);  // the least the configuration takes
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  agent->SetHandler([](TestAgent& a, const ReceivedRequest& r) -> asio::awaitable<void> {
    std::vector<std::string> pieces{"data: one\n\n"};
    std::map<std::string, std::string> headers{{"content-type", "text/event-stream"}};
    co_await a.Respond(r.start.StreamID, 200, headers, pieces, false);
    // ... and nothing more: a stalled local server.
  });
  Run([&]() -> asio::awaitable<void> {
    net::HttpRequest request;
    request.method = "POST";
    request.url = Url("/e/prod/v1/chat/completions");
    request.headers = {{"Authorization", Bearer(kAcmeKey)}};
    request.body = net::body_from_string(R"({"model":"llama3","stream":true})");
    auto response = co_await client.send(root, std::move(request));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto rest = co_await response->read_all(root, 1 << 20);
    EXPECT_FALSE(rest) << "the cut answer read as complete";
    EXPECT_TRUE(co_await WaitFor([&] { return agent->cancels.size() == 1; }));
  }());
  EXPECT_THAT(output.str(), HasSubstr("sent nothing for too long"));
  EXPECT_TRUE(Run(WaitFor([&] { return relay->PublicInFlight() == 0; })));
}

TEST_F(RelayTest, ALargeUploadBelowTheMinimumRateIsRefusedAndItsStreamCancelled) {
  config.Limits.MinUploadBytesPerSecond = 10u << 20;
  relayOptions.UploadPaceWindow = std::chrono::milliseconds(100);
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  std::string response;
  Run([&]() -> asio::awaitable<void> {
    tcp::socket caller = co_await RawCaller();
    // The first mebibyte arrives at once and is held; the rest trickles.
    std::string body = R"({"model":"llama3","pad":")" + std::string((1u << 20) + 1000, 'p');
    std::string head = "POST /e/prod/v1/embeddings HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer(kAcmeKey) +
                       "\r\nContent-Length: " + std::to_string(body.size() + 2 * 1000) + "\r\n\r\n";
    co_await asio::async_write(caller, asio::buffer(head + body), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(co_await WaitFor([&] { return !agent->requests.empty(); }));
    for (int i = 0; i < 40 && agent->cancels.empty(); ++i) {
      co_await root.sleep(Millis(20));  // the trickle itself: a byte per 20 ms
      co_await asio::async_write(caller, asio::buffer("q", 1), asio::as_tuple(asio::use_awaitable));
    }
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await caller.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      response.append(buffer, n);
      if (ec || response.find("\r\n\r\n") != std::string::npos) break;
    }
  }());
  EXPECT_TRUE(response.starts_with("HTTP/1.1 408")) << response.substr(0, 200);
  ASSERT_EQ(agent->cancels.size(), 1u);
}

TEST_F(RelayTest, AnUploadThatTricklesBeforeTheStreamOpensIsRefusedWithoutReachingTheAgent) {
  config.Limits.MinUploadBytesPerSecond = 10u << 20;
  relayOptions.UploadPaceWindow = std::chrono::milliseconds(100);
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  std::string response;
  Run([&]() -> asio::awaitable<void> {
    tcp::socket caller = co_await RawCaller();
    std::string head = "POST /e/prod/v1/embeddings HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer(kAcmeKey) +
                       "\r\nContent-Length: 100000\r\n\r\n" + R"({"model":"llama3","pad":")";
    co_await asio::async_write(caller, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    std::string got;
    char buffer[4096];
    bool answered = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await caller.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        got.append(buffer, n);
        if (ec || got.find("\r\n\r\n") != std::string::npos) break;
      }
      answered = true;
    }, asio::detached);
    for (int i = 0; i < 100 && !answered; ++i) {
      co_await root.sleep(Millis(20));  // the trickle itself: a byte per 20 ms
      co_await asio::async_write(caller, asio::buffer("q", 1), asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_TRUE(co_await WaitFor([&] { return answered; }));
    response = got;
  }());
  EXPECT_TRUE(response.starts_with("HTTP/1.1 408")) << response.substr(0, 200);
  EXPECT_TRUE(agent->requests.empty());
}

TEST_F(RelayTest, AnEndedAnswerHoldsItsPlaceUntilItsCallerHasTakenIt) {
  config.Limits.MaxStreams = 1;
  config.Limits.StreamBufferBytes = 16u << 20;
  StartRelay();
  AgentOptions options = AcmeAgent();
  auto agent = ConnectAgent(options);
  ASSERT_TRUE(agent);
  // Far more than the socket buffers between relay and caller take: most
  // of it stays queued at the relay after the agent ended the answer.
  constexpr std::size_t kAnswer = 12u << 20;
  // The handler also serves the last request and may still be running when
  // the test ends: it holds what it uses itself.
  auto sent = std::make_shared<bool>(false);
  agent->SetHandler([sent, known = options.providers](TestAgent& a,
                                                      const ReceivedRequest& r) -> asio::awaitable<void> {
    std::vector<std::string> pieces(kAnswer / 65536, std::string(65536, 'a'));
    if (co_await a.Respond(r.start.StreamID, 200, {}, pieces, true)) co_return;
    // A message the relay reads after the res_end: once it shows, the relay
    // has seen the answer end.
    protocol::Providers providers;
    providers.List = known;
    providers.List.push_back(TestProvider("late", {"openai"}, {"after-the-end"}));
    co_await a.SendText(protocol::Encode(providers));
    *sent = true;
  });
  Run([&]() -> asio::awaitable<void> {
    tcp::socket caller = co_await RawCaller(4096);
    std::string body = R"({"model":"llama3"})";
    std::string request = "POST /e/prod/v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer(kAcmeKey) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(caller, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(co_await WaitFor([&] {
      if (!*sent) return false;
      for (const auto& m : relay->Table().Models("e/prod")) {
        if (m.Name == "after-the-end") return true;
      }
      return false;
    }));

    // The agent is done, but the answer still waits for its caller: the
    // machine's one place is taken.
    std::string method = "POST", path = "/e/prod/v1/chat/completions";
    net::HeaderList auth{{"Authorization", Bearer(kAcmeKey)}};
    Answer busy = co_await Call(method, path, auth, body);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");

    // Once the caller has taken it all, the place is free.
    std::string got;
    std::vector<char> buffer(1 << 16);
    while (got.find("0\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await caller.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      got.append(buffer.data(), n);
      if (ec) break;
    }
    EXPECT_GT(got.size(), kAnswer);
    EXPECT_TRUE(co_await WaitFor([&] { return relay->PublicInFlight() == 0; }));
    Answer served = co_await Call(method, path, auth, body);
    EXPECT_EQ(served.status, 200);
  }(), 30s);
}

TEST_F(RelayTest, AMessageThatCannotGetOntoABusyConnectionFailsItsOwnStreamOnly) {
  relayOptions.QueueWait = Millis(300);
  StartRelay();
  // An agent that stops reading after its hello: the relay's writes to it
  // stall once the socket buffers are full.
  AgentOptions options = AcmeAgent();
  options.reads = false;
  auto agent = ConnectAgent(options);
  ASSERT_TRUE(agent);
  bool failedAlone = false;
  Run([&]() -> asio::awaitable<void> {
    // A large upload fills the connection: a frame stalls on the wire and
    // the next waits behind it, longer than the queue wait.
    tcp::socket uploader = co_await RawCaller();
    std::string body = R"({"model":"llama3","pad":")" + std::string(48u << 20, 'u') + R"("})";
    std::string request = "POST /e/prod/v1/embeddings HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer(kAcmeKey) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(uploader, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    }, asio::detached);
    // That stream fails as timed out, long before the stalled write's own
    // limit, and the connection stays for the agent's other streams.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await WaitFor([&] { return output.str().find("/e/prod/v1/embeddings 504") != std::string::npos; },
                                 20s));
    failedAlone = relay->Agents() == 1 && std::chrono::steady_clock::now() - started < std::chrono::seconds(20);
    uploader.close();
  }(), 40s);
  EXPECT_TRUE(failedAlone) << "the connection was dropped for a message that only waited";
  EXPECT_THAT(output.str(), HasSubstr("too busy"));
}

TEST_F(RelayTest, ACallerThatLeavesWhileItsRequestIsWrittenStillCancelsItsStream) {
  StartRelay();
  // An agent that reads nothing yet: the relay's writes to it fill the
  // socket buffers, and the request that does not fit stays half written.
  AgentOptions options = AcmeAgent();
  options.reads = false;
  auto agent = ConnectAgent(options);
  ASSERT_TRUE(agent);
  constexpr int kCallers = 24;
  Run([&]() -> asio::awaitable<void> {
    // Each request's head is some 360 KiB once escaped for the agent: a
    // few dozen fill any socket buffers.
    std::string body = R"({"model":"llama3"})";
    std::string request = "POST /e/prod/v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                          Bearer(kAcmeKey) + "\r\nX-Pad: " + std::string(60 * 1024, '<') +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<tcp::socket>> callers;
    for (int i = 0; i < kCallers; ++i) {
      tcp::socket socket = co_await RawCaller();
      auto caller = std::make_unique<tcp::socket>(std::move(socket));
      co_await asio::async_write(*caller, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      callers.push_back(std::move(caller));
    }
    // Every request took a stream: each req_start was written, is half
    // written, or waits behind the one that is.
    EXPECT_TRUE(co_await WaitFor([&] {
      auto machine = relay->Table().Machine("agent-1");  // the only agent, the first to connect
      return machine && machine->Active == kCallers;
    }));
    // The callers leave; then the agent reads what the relay sent it.
    callers.clear();
    EXPECT_TRUE(co_await WaitFor([&] { return relay->PublicInFlight() == 0; }));
    agent->StartReading();
    // Every stream the agent heard of is cancelled: none keeps a slot.
    EXPECT_TRUE(co_await WaitFor([&] {
      if (agent->order.empty()) return false;
      for (std::uint32_t id : agent->order) {
        if (std::find(agent->cancels.begin(), agent->cancels.end(), id) == agent->cancels.end()) return false;
      }
      return true;
    }, 10s));
  }(), 40s);
  EXPECT_FALSE(agent->order.empty());
  for (std::uint32_t id : agent->order) {
    EXPECT_NE(std::find(agent->cancels.begin(), agent->cancels.end(), id), agent->cancels.end())
        << "stream " << id << " reached the agent and was never cancelled";
  }
}

}  // namespace
}  // namespace harlune::relay::test
