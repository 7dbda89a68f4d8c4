// Random and broken input at both sides of the relay, bounded in count and
// time: malformed and truncated messages and frames for streams an agent
// does not own, and random request heads on the public port. The relay must
// stay up, keep every answer intact, never reach another workspace's
// machine, and never print a secret.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <random>

#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "relay_fixture.hpp"

namespace harlune::relay::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

// A fixed seed keeps a failure reproducible; HARLUNE_FUZZ_SEED picks another.
std::uint32_t seed() {
  const char* given = std::getenv("HARLUNE_FUZZ_SEED");
  std::uint32_t s = given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : 20241215u;
  std::cout << "fuzz seed " << s << "\n";
  return s;
}

class Fuzzer {
 public:
  explicit Fuzzer(std::uint32_t s) : rng_(s) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string bytes(std::size_t max) {
    std::string out(below(max + 1), '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }

  // Printable text (WebSocket text messages must be UTF-8).
  std::string printable(std::size_t max) {
    static constexpr std::string_view kChars = "{}[]\":,0123456789abcdefghijklmnopqrstuvwxyz -_.\\/";
    std::string out(below(max + 1), ' ');
    for (char& c : out) c = kChars[below(kChars.size())];
    return out;
  }

  // A control message the agent might send, broken in one of several ways.
  std::string agentMessage() {
    static const std::vector<std::string> kTypes = {"res_start", "res_end", "error", "providers", "metrics",
                                                    "bye",       "pong",    "hello", "nonsense",  ""};
    std::string type = kTypes[below(kTypes.size())];
    std::uint32_t id = static_cast<std::uint32_t>(below(5) == 0 ? 0 : below(1u << 20));
    std::string full;
    switch (below(6)) {
      case 0:
        full = R"({"type":")" + type + R"(","streamId":)" + std::to_string(id) + R"(,"status":)" +
               std::to_string(below(1200)) + R"(,"headers":{"content-type":"x","set-cookie":"a"}})";
        break;
      case 1:
        full = R"({"type":")" + type + R"(","streamId":)" + std::to_string(id) + R"(,"code":"internal","message":"m"})";
        break;
      case 2:
        full = R"({"type":"providers","providers":[{"providerId":")" + printable(10) +
               R"(","dialects":["openai"],"label":"l","models":[{"name":")" + printable(10) + R"("}]}]})";
        break;
      case 3:
        full = R"({"type":")" + type + R"(","streamId":"not a number","status":{}})";
        break;
      case 4:
        full = R"({"type":"metrics","ts":-1,"cpuPercent":"high","inFlight":1e300})";
        break;
      default:
        full = printable(200);
        break;
    }
    // Often cut short.
    if (below(3) == 0 && !full.empty()) full.resize(below(full.size()));
    return full;
  }

  // A binary frame: too short, of the wrong kind, or for a stream that is
  // not the agent's.
  std::string agentFrame(std::uint32_t avoid) {
    switch (below(3)) {
      case 0:
        return bytes(4);
      case 1: {
        std::uint32_t id = static_cast<std::uint32_t>(below(1u << 31));
        if (id == avoid) ++id;
        return protocol::EncodeFrame(id, protocol::KindResponseBody, bytes(300));
      }
      default:
        return protocol::EncodeFrame(avoid, static_cast<std::uint8_t>(3 + below(250)), bytes(300));
    }
  }

  // A request head (and maybe a body) for the public port.
  std::string requestHead() {
    static const std::vector<std::string> kMethods = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "G\x01T", ""};
    static const std::vector<std::string> kTargets = {
        "/e/prod/v1/chat/completions", "/e/theirs/v1/chat/completions", "/a/xyz/v1/models", "/e/prod/../../etc",
        "/e/prod/v1/models?key=" + printable(8), "/v1/agent/connect", "/v1/anon/sessions", "*", "http://x/y",
        "/e/%00/v1", "/e/prod//v1/models", "/healthz"};
    std::string head = kMethods[below(kMethods.size())] + " " + kTargets[below(kTargets.size())];
    if (below(4) == 0) head += printable(40);
    head += below(8) == 0 ? " HTTP/9.9\r\n" : " HTTP/1.1\r\n";
    head += "Host: x\r\n";
    std::size_t headers = below(6);
    for (std::size_t i = 0; i < headers; ++i) {
      switch (below(6)) {
        case 0: head += "Authorization: Bearer " + printable(20) + "\r\n"; break;
        case 1: head += "Content-Length: " + std::to_string(below(100)) + "\r\n"; break;
        case 2: head += "Transfer-Encoding: chunked\r\n"; break;
        case 3: head += "x-api-key: " + std::string(kAcmeKey) + "\r\n"; break;
        case 4: head += printable(30) + "\r\n"; break;
        default: head += "Connection: " + printable(10) + "\r\n"; break;
      }
    }
    if (below(5) != 0) head += "\r\n";  // else the head never ends
    head += printable(below(2) == 0 ? 0 : 120);
    if (below(10) == 0) head = bytes(200);
    return head;
  }

 private:
  std::mt19937 rng_;
};

// A caller's answer, shared with the test by pointer: the caller's
// coroutine may outlive the test's waits when one of them fails.
struct SharedAnswer {
  ::harlune::test::Fetched answer;
  bool done = false;
};

class RelayFuzzTest : public RelayTest {
 protected:
  // One chat request to the "prod" endpoint; its answer lands in `into`.
  asio::awaitable<void> CallInto(std::shared_ptr<SharedAnswer> into) {
    std::string method = "POST", path = "/e/prod/v1/chat/completions";
    net::HeaderList auth{{"Authorization", "Bearer " + std::string(kAcmeKey)}};
    std::string body = R"({"model":"llama3"})";
    into->answer = co_await Call(method, path, auth, body);
    into->done = true;
  }
};

TEST_F(RelayFuzzTest, BrokenAgentMessagesNeverReachCallersOrCrashTheRelay) {
  StartRelay();
  Fuzzer fuzz(seed());
  auto agent = ConnectAgent([] {
    AgentOptions o;
    o.token = std::string(kAcmeAgentToken);
    o.endpoint = "prod";
    o.providers = {TestProvider("p", {"openai"}, {"llama3"})};
    return o;
  }());
  AgentOptions theirsOptions;
  theirsOptions.token = std::string(kOtherAgentToken);
  theirsOptions.endpoint = "theirs";
  theirsOptions.machineID = "machine-other";
  theirsOptions.providers = {TestProvider("p", {"openai"}, {"llama3"})};
  auto theirs = ConnectAgent(theirsOptions);
  ASSERT_TRUE(agent && theirs);

  // A real request stays open while the noise goes on; its answer must come
  // through exactly as sent.
  auto caller = std::make_shared<SharedAnswer>();
  asio::co_spawn(io, CallInto(caller), asio::detached);
  Run([&]() -> asio::awaitable<void> {
    co_await WaitFor([&] { return !agent->requests.empty() && agent->requests.begin()->second.ended; });
    std::uint32_t id = agent->order.front();
    std::map<std::string, std::string> headers{{"content-type", "text/plain"}};
    std::vector<std::string> none;
    co_await agent->Respond(id, 200, headers, none, false);
    for (int i = 0; i < 1500; ++i) {
      Error err;
      if (fuzz.below(2) == 0) {
        err = co_await agent->SendText(fuzz.agentMessage());
      } else {
        err = co_await agent->SendBinary(fuzz.agentFrame(id));
      }
      if (err) break;
      if (i % 100 == 0) co_await agent->SendBinary(protocol::EncodeFrame(id, protocol::KindResponseBody, "ok"));
    }
    protocol::StreamRef end{std::string(protocol::kTypeResEnd), id};
    co_await agent->SendText(protocol::Encode(end));
    co_await WaitFor([&] { return caller->done; }, 10s);
  }(), 60s);

  // Messages that close a stream by id (an "error" for the open one) may
  // have ended the answer early; what did arrive is only the agent's.
  ASSERT_TRUE(caller->done);
  if (caller->answer.status == 200) {
    EXPECT_EQ(caller->answer.body.find_first_not_of("ok"), std::string::npos)
        << text::quote(caller->answer.body.substr(0, 100));
  }
  EXPECT_TRUE(theirs->requests.empty());
  EXPECT_FALSE(theirs->closed);
  EXPECT_EQ(CallSync("GET", "/healthz", {}).status, 200);
  EXPECT_THAT(output.str(), Not(HasSubstr(kAcmeKey)));
}

TEST_F(RelayFuzzTest, RandomRequestHeadsGetAnAnswerOrAClose) {
  config.Limits.HeadTimeout = 200ms;
  config.Limits.IdleTimeout = 300ms;
  StartRelay();
  Fuzzer fuzz(seed() + 1);
  AgentOptions theirsOptions;
  theirsOptions.token = std::string(kOtherAgentToken);
  theirsOptions.endpoint = "theirs";
  theirsOptions.providers = {TestProvider("p", {"openai"}, {"llama3"})};
  auto theirs = ConnectAgent(theirsOptions);
  ASSERT_TRUE(theirs);
  theirs->SetHandler(EchoHandler);

  int answered = 0;
  Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 250; ++i) {
      tcp::socket socket(io);
      auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()),
                                                 asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(cec) << cec.message();
      if (cec) co_return;
      std::string head = fuzz.requestHead();
      co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      // The relay answers or closes within its time limits.
      Context limit = root.with_timeout(3s);
      auto sub = limit.on_done([&socket] { socket.close(); });
      std::array<char, 2048> buf{};
      std::string reply;
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        reply.append(buf.data(), n);
        if (ec) break;
      }
      EXPECT_FALSE(limit.done()) << "no answer and no close for: " << text::quote(head);
      if (reply.starts_with("HTTP/1.1 ")) ++answered;
    }
  }(), 300s);
  EXPECT_GT(answered, 50);
  EXPECT_TRUE(theirs->requests.empty());
  EXPECT_EQ(CallSync("GET", "/healthz", {}).status, 200);
  EXPECT_THAT(output.str(), Not(HasSubstr(kAcmeKey)));
}

}  // namespace
}  // namespace harlune::relay::test
