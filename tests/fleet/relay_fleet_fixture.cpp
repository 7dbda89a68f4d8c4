/*
 * Runs relays side by side on the test's one event loop, sharing one Redis, and plays agents and
 * HTTP callers against them. StartNode leaves a relay's main coroutine on the loop, and it
 * advances only while something drives that loop. The synchronous helpers do so by handing a
 * coroutine to Run, which blocks until it ends. Call builds the requests that Chat and ChatAnswers
 * send.
 */
#include "fleet/relay_fleet_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/async_test.hpp"

namespace harlune::relay::test {

// Port 0 lets the system pick; the probe closes on return, so the relay can bind the number.
std::uint16_t FreePort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

void RelayFleetTest::SetUp() { ASSERT_TRUE(redis.Start()); }

RelayFleetTest::~RelayFleetTest() {
  // Nodes go first, so each relay winds down with Redis still in place unless the test killed it.
  for (Node& n : nodes) StopNode(n);
  redis.Stop();
}

RelayFleetTest::Node& RelayFleetTest::StartNode(std::string id, std::function<void(Config&)> change) {
  Config c = TestConfig();
  // Chosen up front because PeerListen and PeerURL must both carry the same number.
  const std::uint16_t peer = FreePort(io);
  c.Fleet.Redis = redis.url();
  c.Fleet.NodeID = std::move(id);
  c.Fleet.PeerListen = "127.0.0.1:" + std::to_string(peer);
  c.Fleet.PeerURL = "http://127.0.0.1:" + std::to_string(peer);
  c.Fleet.SecretText = std::string(kFleetSecret);
  c.Fleet.Lease = 1500ms;
  // Runs after the defaults so a test can override any of them, and before Finish so its values
  // are included.
  if (change) change(c);
  EXPECT_FALSE(Finish(c));
  Node& n = nodes.emplace_back(Node{.stop = root.child()});
  n.console = std::make_unique<Console>(n.output, false, false);
  Relay::Options options;
  options.FleetLoadFlush = 50ms;
  n.relay = std::make_unique<Relay>(io.get_executor(), std::move(c), *n.console, options);
  EXPECT_FALSE(n.relay->Listen());
  // The coroutine outlives this call; the pointer stays good because a deque's emplace_back does
  // not move existing elements.
  Node* node = &n;
  asio::co_spawn(io, [node]() -> asio::awaitable<void> {
    co_await node->relay->Run(node->stop);
    node->done = true;
  }, asio::detached);
  EXPECT_TRUE(WaitSync([node] { return node->fleet().RedisUp() && node->fleet().Subscribed(); }))
      << "node did not join: " << n.Log();
  return n;
}

void RelayFleetTest::StopNode(Node& n) {
  // A node already finished is skipped, so stopping it twice is harmless.
  if (!n.relay || n.done) return;
  // Cancelling only asks; the loop must run on until Run returns and sets done.
  n.stop.cancel();
  Node* node = &n;
  ::harlune::test::run_async(io, [node, this]() -> asio::awaitable<void> {
    while (!node->done) co_await root.sleep(Millis(1));
  }(), 20s);
}

asio::awaitable<bool> RelayFleetTest::WaitFor(std::function<bool()> pred, Millis limit) {
  return ::harlune::test::poll_until(root, std::move(pred), limit, Millis(2));
}

std::shared_ptr<TestAgent> RelayFleetTest::Agent(Node& n, AgentOptions options) {
  auto agent = Run(TestAgent::Connect(root, n.relay->Port(), std::move(options)));
  EXPECT_TRUE(agent) << agent.error().message();
  return agent ? *agent : nullptr;
}

Error RelayFleetTest::Refused(Node& n, AgentOptions options) {
  auto agent = Run(TestAgent::Connect(root, n.relay->Port(), std::move(options)));
  // Acceptance also comes back as an error, so callers check the error's kind to tell a real
  // refusal.
  return agent ? Error::make("the agent was accepted") : agent.error();
}

asio::awaitable<RelayFleetTest::Answer> RelayFleetTest::Call(Node& n, std::string method, std::string path,
                                                             net::HeaderList headers, std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = n.relay->PublicURL() + path;
  request.headers = std::move(headers);
  if (!body.empty()) request.body = net::body_from_string(std::move(body));
  co_return co_await ::harlune::test::fetch_all(client, root, std::move(request));
}

RelayFleetTest::Answer RelayFleetTest::Chat(Node& n, std::string model) {
  net::HeaderList headers{{"Authorization", Bearer(kAcmeKey)}};
  // The model is pasted in unescaped, so it must need no JSON escaping.
  return Run(Call(n, "POST", "/e/prod/v1/chat/completions", std::move(headers), R"({"model":")" + model + R"("})"));
}

bool RelayFleetTest::ChatAnswers(Node& n, int want, Millis limit) {
  return Run([&]() -> asio::awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      net::HeaderList headers{{"Authorization", Bearer(kAcmeKey)}};
      std::string body = R"({"model":"llama3"})";
      Answer a = co_await Call(n, "POST", "/e/prod/v1/chat/completions", std::move(headers), std::move(body));
      if (a.status == want) co_return true;
      // Checked after the request, so even a zero limit makes one attempt. Run's own 20s limit
      // throws, so keep `limit` below it.
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await root.sleep(Millis(20));
    }
  }());
}

}  // namespace harlune::relay::test
