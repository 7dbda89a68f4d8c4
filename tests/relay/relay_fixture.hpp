// The relay in-process on a loopback port, scripted agents that speak the
// tunnel protocol over the program's WebSocket client, and callers through
// the program's HTTP client, all on the test's one event loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/notifier.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"
#include "relay/config.hpp"
#include "relay/console.hpp"
#include "relay/relay.hpp"
#include "support/async_test.hpp"
#include "support/http_fetch.hpp"

namespace harlune::relay::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Tokens and keys of the test configuration.
inline constexpr std::string_view kAcmeAgentToken = "acme-agent-token-0123456789";
inline constexpr std::string_view kAcmeKey = "acme-api-key-0123456789";
inline constexpr std::string_view kOtherAgentToken = "other-agent-token-0123456789";
inline constexpr std::string_view kOtherKey = "other-api-key-0123456789";

// Two workspaces: "acme" (endpoints "prod" (default), "beta", "off"
// (disabled)) and "other" (endpoint "theirs").
Config TestConfig();

// One provider offering `models` in `dialects`.
protocol::Provider TestProvider(std::string id, std::vector<std::string> dialects, std::vector<std::string> models);

// The Authorization value that presents `key`.
std::string Bearer(std::string_view key);

struct AgentOptions {
  std::string token;
  std::string endpoint;  // sent as x-endpoint when not empty
  std::string machineID = "machine-1";
  std::string machineName = "box";
  std::string version = "0.3.0";
  std::vector<protocol::Provider> providers;
  // Answer drain and expire as the agent does: bye "drained" then a close,
  // and a close on expire.
  bool followServer = true;
  // false: reads nothing after the handshake, like an agent stuck on a
  // dead network, so a close from the relay goes unanswered.
  bool reads = true;
  // Offer flow control at the handshake, as harlune does.
  bool flowControl = false;
};

// An agent of "acme" serving `endpoint` as machine `machine` (named
// "box-<machine>") with one Ollama provider offering llama3:latest.
AgentOptions AcmeAgent(std::string endpoint = "prod", std::string machine = "machine-1");

// A request as the scripted agent received it.
struct ReceivedRequest {
  protocol::ReqStart start;
  std::string body;
  std::vector<std::size_t> framePayloads;
  bool ended = false;
  bool cancelled = false;
};

class TestAgent : public std::enable_shared_from_this<TestAgent> {
 public:
  // Called when a request's body is complete (req_end); it answers through
  // the agent (Respond, Fail).
  using Handler = std::function<asio::awaitable<void>(TestAgent&, const ReceivedRequest&)>;

  // Connects and says hello; waits for hello_ack and sends the providers.
  // A refused handshake or a missing ack is the error.
  static asio::awaitable<Result<std::shared_ptr<TestAgent>>> Connect(Context ctx, std::uint16_t port,
                                                                      AgentOptions options);

  // Answers request `id`: res_start, the pieces as frames, res_end (unless
  // `end` is false).
  asio::awaitable<Error> Respond(std::uint32_t id, int status, std::map<std::string, std::string> headers,
                                 std::vector<std::string> pieces, bool end);
  asio::awaitable<Error> Fail(std::uint32_t id, std::string code, std::string message);
  asio::awaitable<Error> SendText(std::string text);
  asio::awaitable<Error> SendBinary(std::string bytes);

  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  // Starts reading, for an agent connected with `reads` false.
  void StartReading();
  // Stops answering anything, pings included (a hung agent).
  void GoSilent() { silent_ = true; }

  net::WebSocket& ws() { return *ws_; }
  const protocol::HelloAck& ack() const { return ack_; }

  // Sends `bytes` of `fill` as the answer body of `id` in frames of
  // `frame` bytes, each only once the relay gave credit for it (flow
  // control), then res_end; stops at a cancel.
  asio::awaitable<Error> SendWithinCredit(std::uint32_t id, std::uint64_t bytes, std::size_t frame, char fill);

  std::map<std::uint32_t, ReceivedRequest> requests;
  std::vector<std::uint32_t> order;  // request ids as they came
  std::vector<std::uint32_t> cancels;
  // Flow control: the window the relay's 101 granted (unset: none), and the
  // credit each stream was given since.
  std::optional<std::uint64_t> window;
  std::map<std::uint32_t, std::uint64_t> credits;
  std::map<std::uint32_t, std::uint64_t> sent;  // body bytes SendWithinCredit sent
  std::vector<std::string> badCredits;  // credit messages that did not read
  int drains = 0;
  int expires = 0;
  int pings = 0;
  bool closed = false;
  Error closeError;  // how the connection ended
  int closeCode() const;

 private:
  asio::awaitable<void> readLoop();

  Context ctx_ = Context::root(asio::system_executor());
  std::unique_ptr<net::WebSocket> ws_;
  protocol::HelloAck ack_;
  AgentOptions options_;
  Handler handler_;
  bool silent_ = false;
  std::unique_ptr<Notifier> creditChanged_;
};

// The handler most tests use: answers 200 with "echo:" and the body, as
// application/json, in two pieces.
asio::awaitable<void> EchoHandler(TestAgent& agent, const ReceivedRequest& request);

class RelayTest : public ::testing::Test {
 protected:
  ~RelayTest() override;

  // Starts the relay with `config` (TestConfig() unless changed first).
  void StartRelay();
  // Stops it as SIGTERM would and waits until Run returned.
  void StopRelay();

  std::string Url(std::string_view path) const;
  std::uint16_t Port() const { return relay->Port(); }

  // Runs `task` on the loop within the test limit.
  template <class T>
  T Run(asio::awaitable<T> task, Millis limit = ::harlune::test::kAsyncLimit) {
    auto got = ::harlune::test::run_async(io, std::move(task), limit);
    if (!got) throw std::runtime_error("the test's coroutine did not finish");
    return std::move(*got);
  }
  void Run(asio::awaitable<void> task, Millis limit = ::harlune::test::kAsyncLimit) {
    ::harlune::test::run_async(io, std::move(task), limit);
  }

  std::shared_ptr<TestAgent> ConnectAgent(AgentOptions options);
  // The error of a connection attempt that is expected to fail.
  Error RefusedAgent(AgentOptions options);

  // A raw TCP caller connected to the relay's public port. A small
  // `receiveBuffer` (0: the system's) makes a caller whose socket fills at
  // once when it does not read.
  asio::awaitable<asio::ip::tcp::socket> RawCaller(int receiveBuffer = 0);

  // Waits on the loop until `pred` holds (false after `limit`).
  asio::awaitable<bool> WaitFor(std::function<bool()> pred, Millis limit = 5s);

  using Answer = ::harlune::test::Fetched;
  // Coroutines in tests call it with named arguments: g++ 12 destroys
  // brace-initialised temporaries inside a co_await expression twice.
  asio::awaitable<Answer> Call(std::string method, std::string path, net::HeaderList headers, std::string body);
  Answer CallSync(std::string method, std::string path, net::HeaderList headers, std::string body = {}) {
    return Run(Call(std::move(method), std::move(path), std::move(headers), std::move(body)));
  }

  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Config config = TestConfig();
  std::ostringstream output;
  std::unique_ptr<Console> console;
  // The relay's wall clock: the real time plus this offset.
  std::chrono::seconds clockOffset{0};
  // The relay's options besides its clock.
  Relay::Options relayOptions;
  std::unique_ptr<Relay> relay;
  Context stop = root.child();
  bool relayDone = false;
  net::HttpClient client{io.get_executor()};
};

// An event-stream answer in two pieces, "first:<request body>" and then
// "|second", with header x-upstream: `upstream`. The second piece goes out
// only once `firstSeen` holds (waited for with `waitFor`), so an answer held
// back anywhere on its way would never finish.
using WaitForFn = std::function<asio::awaitable<bool>(std::function<bool()>)>;
TestAgent::Handler TwoPieceAnswer(std::string upstream, std::function<bool()> firstSeen, WaitForFn waitFor);

}  // namespace harlune::relay::test
