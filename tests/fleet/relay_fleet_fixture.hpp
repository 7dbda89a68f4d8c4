// Relays as a fleet in a test: nodes in-process on the test's one loop,
// sharing one real redis-server on loopback, with the relay tests' scripted
// agents and the program's HTTP client as callers.
#pragma once

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "relay/fleet.hpp"
#include "relay/relay_fixture.hpp"
#include "support/redis_server.hpp"

namespace harlune::relay::test {

inline constexpr std::string_view kFleetSecret = "fleet-secret-0123456789";

// A port free now, for a listener whose URL must be written before it binds.
std::uint16_t FreePort(asio::io_context& io);

class RelayFleetTest : public ::testing::Test {
 protected:
  struct Node {
    std::ostringstream output;
    std::unique_ptr<Console> console;
    std::unique_ptr<Relay> relay;
    Context stop;
    bool done = false;

    std::string Log() const { return output.str(); }
    const Fleet& fleet() const { return *relay->FleetNode(); }
  };

  void SetUp() override;
  ~RelayFleetTest() override;

  // A node of "the fleet" (TestConfig's workspaces) on Redis, once it has
  // joined: connected and subscribed to the fleet's events.
  Node& StartNode(std::string id, std::function<void(Config&)> change = {});
  void StopNode(Node& n);

  template <class T>
  T Run(asio::awaitable<T> task, Millis limit = 20s) {
    auto got = ::harlune::test::run_async(io, std::move(task), limit);
    if (!got) throw std::runtime_error("the test's coroutine did not finish");
    return std::move(*got);
  }
  void Run(asio::awaitable<void> task, Millis limit = 20s) { ::harlune::test::run_async(io, std::move(task), limit); }

  asio::awaitable<bool> WaitFor(std::function<bool()> pred, Millis limit = 10s);
  bool WaitSync(std::function<bool()> pred, Millis limit = 10s) { return Run(WaitFor(std::move(pred), limit)); }

  std::shared_ptr<TestAgent> Agent(Node& n, AgentOptions options);
  Error Refused(Node& n, AgentOptions options);

  using Answer = ::harlune::test::Fetched;
  asio::awaitable<Answer> Call(Node& n, std::string method, std::string path, net::HeaderList headers,
                               std::string body);
  Answer Chat(Node& n, std::string model = "llama3");

  // Waits until `n` answers `want` for a chat request (another node's
  // machine becomes known through Redis, and drops out the same way).
  bool ChatAnswers(Node& n, int want, Millis limit = 10s);

  asio::io_context io;
  Context root = Context::root(io.get_executor());
  net::HttpClient client{io.get_executor()};
  ::harlune::test::RedisServer redis;
  std::deque<Node> nodes;  // stable addresses
};

}  // namespace harlune::relay::test
