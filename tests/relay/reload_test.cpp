// The relay's configuration replaced while it runs: API keys, agent tokens
// and endpoints change for what comes next without dropping anyone else, a
// file that does not load changes nothing, what only a restart changes is
// said so, the command line's flags keep winning over the file, and /readyz
// follows the drain.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "protocol/frame.hpp"
#include "protocol/tunnel_server.hpp"
#include "relay/reload.hpp"
#include "relay_fixture.hpp"
#include "support/temp_dir.hpp"

namespace harlune::relay::test {
namespace {

namespace ts = protocol::tunnel_server;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNewKey = "acme-rotated-api-key-0123456789";
constexpr std::string_view kChatPath = "/e/prod/v1/chat/completions";
const std::string kChat = R"({"model":"llama3"})";

// TestConfig() with `change`, checked as a file's content is.
Config Changed(const std::function<void(Config&)>& change) {
  // Built from TestConfig() afresh on each call, so changes do not add up from one reload to the
  // next.
  Config c = TestConfig();
  change(c);
  Error err = Finish(c);
  EXPECT_FALSE(err) << err.message();
  return c;
}

net::HeaderList KeyHeader(std::string_view key) { return {{"Authorization", Bearer(key)}}; }

// The workspace "acme" as a configuration file says it: its agent token,
// `key` for callers and the one endpoint "prod"; `before` holds further
// top-level members, each followed by a comma.
std::string AcmeFile(std::string_view key, std::string_view before = "") {
  // The file holds one workspace while the relay starts with two, so a successful load also
  // removes the other one. The tests below tell a kept configuration from a replaced one by that
  // count.
  return "{" + std::string(before) + R"("workspaces": [{"id": "acme", "agentTokens": [")" +
         std::string(kAcmeAgentToken) + R"("], "apiKeys": [")" + std::string(key) +
         R"("], "endpoints": [{"slug": "prod", "default": true}]}]})";
}

// What the console printed after the first `from` bytes.
std::string PrintedSince(const std::ostringstream& output, std::size_t from) { return output.str().substr(from); }

TEST_F(RelayTest, ReadyzIs200WhileServingAnd503OnceTheRelayDrains) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  Answer ready = CallSync("GET", "/readyz", {});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  EXPECT_EQ(CallSync("POST", "/readyz", {}).status, 405);

  // Filled inside the coroutine and checked after it, since the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  Answer running, readyDuring, healthDuring;
  Run([&]() -> asio::awaitable<void> {
    std::string post = "POST", get = "GET", path(kChatPath), readyz(kReadyPath), healthz(ts::kHealthPath);
    net::HeaderList auth = KeyHeader(kAcmeKey), none;
    std::string body = kChat, empty;
    bool runningDone = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      running = co_await Call(post, path, auth, body);
      runningDone = true;
    }, asio::detached);
    // The agent has no handler, so it takes the whole request and leaves it open. Stopping any
    // earlier could leave the relay with nothing to drain, and it might be gone before the two
    // probes below.
    co_await WaitFor([&] { return !agent->requests.empty() && agent->requests.begin()->second.ended; });
    stop.cancel();
    // Cancelling only starts the shutdown. The printed line shows that the drain has begun, so the
    // probes cannot catch the relay while it still reports itself ready.
    co_await WaitFor([&] { return output.str().find("shutting down") != std::string::npos; });
    readyDuring = co_await Call(get, readyz, none, empty);
    healthDuring = co_await Call(get, healthz, none, empty);
    // The running request still completes, and then the relay stops.
    std::map<std::string, std::string> headers;
    std::vector<std::string> pieces{"done"};
    co_await agent->Respond(agent->order.front(), 200, headers, pieces, true);
    // Waits for the caller and the relay both. The detached coroutine refers to this one's locals,
    // so leaving before runningDone is set would end them under it.
    co_await WaitFor([&] { return runningDone && relayDone; }, 10s);
  }(), 20s);
  EXPECT_EQ(readyDuring.status, 503);
  EXPECT_EQ(readyDuring.body, R"({"status":"draining"})");
  EXPECT_EQ(healthDuring.status, 503);  // as it always was while draining
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, "done");
  EXPECT_TRUE(relayDone);
}

TEST_F(RelayTest, AReloadedApiKeyHoldsFromTheNextRequestWhileTheAgentAndARunningRequestStay) {
  StartRelay();
  auto agent = ConnectAgent(AcmeAgent());
  ASSERT_TRUE(agent);
  // A request under the old key that the agent answers only after the reload.
  Answer running;
  bool runningDone = false;
  Run([&]() -> asio::awaitable<void> {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::string post = "POST", path(kChatPath), body = kChat;
      net::HeaderList auth = KeyHeader(kAcmeKey);
      running = co_await Call(post, path, auth, body);
      runningDone = true;
    }, asio::detached);
    // Waits until the agent has the complete request, so that the reload below finds it running
    // and not still on its way in.
    co_await WaitFor([&] { return !agent->requests.empty() && agent->requests.begin()->second.ended; });
  }());
  ASSERT_EQ(agent->order.size(), 1u);

  Relay::ReloadOutcome outcome =
      relay->Reload(Changed([](Config& c) { c.Workspaces[0].APIKeys = {SecretOf(kNewKey)}; }));
  // A changed API key concerns callers alone: no agent is closed for it, and nothing is left for a
  // restart.
  EXPECT_EQ(outcome.AgentsClosed, 0u);
  EXPECT_TRUE(outcome.RestartOnly.empty());

  // Set only now, after the first request has arrived: with the echo in place earlier, that
  // request would have been answered before the reload. It stays open until the test answers it by
  // hand.
  agent->SetHandler(EchoHandler);
  // The old key is refused here while a request that came in under it is still running, so the key
  // is checked when a request arrives and not again later.
  Answer old = CallSync("POST", std::string(kChatPath), KeyHeader(kAcmeKey), kChat);
  EXPECT_EQ(old.status, 401) << old.body;
  Answer fresh = CallSync("POST", std::string(kChatPath), KeyHeader(kNewKey), kChat);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, "echo:" + kChat);

  Run([&]() -> asio::awaitable<void> {
    std::map<std::string, std::string> headers;
    std::vector<std::string> pieces{"answered after the reload"};
    // By now order holds two streams, the open request and the echoed one. The front is the older,
    // the one that has waited since before the reload.
    co_await agent->Respond(agent->order.front(), 200, headers, pieces, true);
    co_await WaitFor([&] { return runningDone; });
  }());
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, "answered after the reload");
  EXPECT_FALSE(agent->closed);
  EXPECT_EQ(relay->Agents(), 1u);
  EXPECT_EQ(agent->requests.size(), 2u);  // the one refused never reached it
}

TEST_F(RelayTest, AgentsWhoseTokenOrEndpointIsGoneAreClosedWithTheirCodesAndTheOthersStay) {
  StartRelay();
  // The machine ids differ, so none of these connections replaces another and every close seen
  // below comes from a reload.
  auto prod = ConnectAgent(AcmeAgent("prod", "m-prod"));
  auto beta = ConnectAgent(AcmeAgent("beta", "m-beta"));
  AgentOptions theirs = AcmeAgent("theirs", "m-theirs");
  theirs.token = std::string(kOtherAgentToken);
  auto other = ConnectAgent(theirs);
  ASSERT_TRUE(prod && beta && other);

  // "beta" leaves acme, and "other" rotates its agent token.
  auto firstChange = [](Config& c) {
    auto& endpoints = c.Workspaces[0].Endpoints;
    // The fixture's acme has to have a "beta": erase() may not be given the end iterator that
    // find_if returns when nothing matches.
    endpoints.erase(std::find_if(endpoints.begin(), endpoints.end(), [](const EndpointConfig& e) { return e.Slug == "beta"; }));
    // The list is replaced, not extended, so the token the connected agent came with is no longer
    // in it.
    c.Workspaces[1].AgentTokens = {SecretOf("other-rotated-agent-token-0123456789")};
  };
  EXPECT_EQ(relay->Reload(Changed(firstChange)).AgentsClosed, 2u);
  // Reload() returns the number of agents it closes, but the close frames arrive later, so the
  // loop runs until both agents have seen theirs.
  ASSERT_TRUE(Run(WaitFor([&] { return beta->closed && other->closed; })));
  EXPECT_EQ(beta->closeCode(), ts::kCloseEndpointGone);
  EXPECT_EQ(other->closeCode(), ts::kCloseBadToken);
  ASSERT_TRUE(Run(WaitFor([&] { return relay->Agents() == 1; })));
  EXPECT_FALSE(prod->closed);
  EXPECT_THAT(output.str(), HasSubstr("closed by the relay: 4401 token rejected"));
  EXPECT_THAT(output.str(), HasSubstr("closed by the relay: 4404 endpoint beta was removed"));

  prod->SetHandler(EchoHandler);
  EXPECT_EQ(CallSync("POST", std::string(kChatPath), KeyHeader(kAcmeKey), kChat).status, 200);
  EXPECT_EQ(CallSync("POST", "/e/beta/v1/chat/completions", KeyHeader(kAcmeKey), kChat).status, 404);
  // The old token no longer connects.
  Error refused = RefusedAgent(theirs);
  const auto* kind = refused.as<net::HandshakeStatusKind>();
  ASSERT_TRUE(kind) << refused.message();
  EXPECT_EQ(kind->status, 401);

  // A disabled endpoint loses its agents too.
  Relay::ReloadOutcome disabled = relay->Reload(Changed([&](Config& c) {
    // Changed() begins from TestConfig() again, so the first change has to be repeated. Without it
    // this reload would bring "beta" back and make the other workspace's old token valid again.
    firstChange(c);
    c.Workspaces[0].Endpoints[0].Enabled = false;  // prod
  }));
  EXPECT_EQ(disabled.AgentsClosed, 1u);
  ASSERT_TRUE(Run(WaitFor([&] { return prod->closed; })));
  EXPECT_EQ(prod->closeCode(), ts::kCloseEndpointGone);
  const auto* close = prod->closeError.as<net::CloseKind>();
  ASSERT_TRUE(close);
  // A removed endpoint and a disabled one close with the same code, so the reason text is what
  // tells an agent's user which of the two happened.
  EXPECT_EQ(close->reason, "endpoint prod is disabled");
}

TEST_F(RelayTest, AnAgentStillSayingHelloIsCheckedAgainstTheReloadedConfiguration) {
  StartRelay();
  // The connection is opened by hand so that the hello can be held back until after the reload.
  net::WebSocketOptions options;
  options.headers = {{std::string(ts::kHeaderToken), std::string(kAcmeAgentToken)},
                     {std::string(ts::kHeaderMachineID), "machine-1"},
                     {std::string(ts::kHeaderCLIVersion), "0.3.0"},
                     {std::string(ts::kHeaderEndpoint), "prod"}};
  options.handshakeTimeout = 5s;
  options.maxMessageSize = protocol::kMaxMessageBytes;
  const std::string url = "ws://127.0.0.1:" + std::to_string(Port()) + std::string(ts::kConnectPath);
  auto ws = Run(net::WebSocket::connect(root, url, options));
  ASSERT_TRUE(ws) << ws.error().message();
  // Agents() counts a connection from its handshake on, whereas Table() gets it after its hello.
  // At this point the relay has accepted the old token but cannot route anything to the agent yet.
  ASSERT_TRUE(Run(WaitFor([&] { return relay->Agents() == 1; })));

  // The token goes between the handshake and the hello.
  EXPECT_EQ(relay->Reload(Changed([](Config& c) {
                          c.Workspaces[0].AgentTokens = {SecretOf("acme-rotated-agent-token-0123456789")};
                        })).AgentsClosed,
            0u);  // not in the table yet: its hello decides

  protocol::Hello hello;
  hello.MachineID = "machine-1";
  hello.MachineName = "box";
  hello.CLIVersion = "0.3.0";
  // The write has to succeed: the reload left this connection open, and the refusal comes as the
  // answer to the hello.
  Error sent = Run((*ws)->write_text(root, protocol::Encode(hello)));
  ASSERT_FALSE(sent) << sent.message();
  auto answer = Run((*ws)->read(root.with_timeout(5s)));
  // Any message here would mean that the relay took the hello under a token it no longer knows.
  // What is expected is a failed read whose error carries the close code.
  ASSERT_FALSE(answer) << "the relay answered: " << answer->data;
  const auto* close = answer.error().as<net::CloseKind>();
  ASSERT_TRUE(close) << answer.error().message();
  EXPECT_EQ(close->code, ts::kCloseBadToken);
  EXPECT_EQ(relay->Table().Online("e/prod"), 0u);
}

// The base for reloads from a file. One agent of acme is online and echoes, so the status of
// CallWith() tells whether a key is in the running configuration: 200 if it is, 401 if not. A test
// writes relay.json, runs a Reloader on path(), and then checks the console, Running() and both
// keys.
class ReloadFile : public RelayTest {
 protected:
  void SetUp() override {
    StartRelay();
    agent = ConnectAgent(AcmeAgent());
    // A fatal failure in SetUp() keeps gtest from running the test's body, so the tests may use
    // agent without checking it again.
    ASSERT_TRUE(agent);
    agent->SetHandler(EchoHandler);
  }
  std::string path() const { return dir.file("relay.json"); }
  int CallWith(std::string_view key) { return CallSync("POST", std::string(kChatPath), KeyHeader(key), kChat).status; }

  harlune::test::TempDir dir;
  std::shared_ptr<TestAgent> agent;
};

TEST_F(ReloadFile, AFileThatDoesNotLoadIsRefusedInOneLineAndChangesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string cause;                   // what the line says after "reload <path>: "
  };
  // Each file that gets as far as its keys carries the new key, so anything applied from it would
  // show in the calls below. The first misspells a member name, the second has a number out of
  // range, and the third has numbers that clash: the reserve of 100 has to be below the 100
  // connections it is taken from.
  const std::vector<Case> cases = {
      {"unknown key", AcmeFile(kNewKey, R"("limits": {"maxStream": 4}, )"), "unknown key \"limits.maxStream\""},
      {"value out of range", AcmeFile(kNewKey, R"("limits": {"maxBodyBytes": 0}, )"), "limits.maxBodyBytes must be between"},
      {"values that do not fit together",
       AcmeFile(kNewKey,
                R"("limits": {"maxConnections": 100, "maxConnectionsPerAddress": 10, "agentConnectionReserve": 100}, )"),
       "limits.agentConnectionReserve (100) must be below limits.maxConnections (100)"},
      {"not JSON", std::string("{\"workspaces\": ["), ""},
      {"no file", std::nullopt, "open " + path() + ": no such file or directory"},
  };
  Reloader reloader(*relay, *console, path(), ConfigFlags{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, which the case without a file depends on. The result is
    // ignored because the first time there is nothing to remove.
    std::remove(path().c_str());
    if (c.content) dir.write("relay.json", *c.content);
    // The console stream keeps growing over the cases, so the checks look only at what is printed
    // from here on.
    const std::size_t before = output.str().size();
    Error err = reloader.Reload();
    ASSERT_TRUE(err);
    std::string printed = PrintedSince(output, before);
    // Counts line ends, so a cause that spans several lines fails here even if its text is right.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_THAT(printed, HasSubstr("reload " + path() + ": " + c.cause));
    EXPECT_THAT(printed, Not(HasSubstr("parse " + path())));  // the file is named once
    EXPECT_THAT(printed, HasSubstr("the running configuration is kept"));
    // The rejected files have one workspace at most, so two still running means that none of their
    // content was taken over.
    EXPECT_EQ(relay->Running().Workspaces.size(), 2u);
    EXPECT_EQ(CallWith(kAcmeKey), 200);
    EXPECT_EQ(CallWith(kNewKey), 401);
  }
  EXPECT_FALSE(agent->closed);
}

TEST_F(ReloadFile, AChangedListenAddressOrTlsFilesAreLeftForARestartAndSaidSo) {
  // The certificate paths name files that are not there, and the reload still has to succeed,
  // because TLS settings are only reported as waiting for a restart.
  dir.write("relay.json", AcmeFile(kNewKey, R"("listen": "127.0.0.1:1", "tls": {"cert": "/no/cert.pem", "key": "/no/key.pem"}, )"));
  const std::uint16_t port = Port();
  const std::size_t before = output.str().size();
  Reloader reloader(*relay, *console, path(), ConfigFlags{});
  // Reload() returns an error that tests true on failure, so false stands for success here.
  ASSERT_FALSE(reloader.Reload());
  std::string printed = PrintedSince(output, before);
  EXPECT_THAT(printed, HasSubstr("reloaded " + path() + ": 1 workspace, 1 endpoint"));
  EXPECT_THAT(printed, HasSubstr("listen, tls changed but take effect only at a restart"));
  // Running() keeps the address in effect, not the one in the file. Port 0 asks the system for a
  // free port, so the real one is read from Port() and must be the same as before the reload.
  EXPECT_EQ(relay->Running().Listen, "127.0.0.1:0");
  EXPECT_EQ(relay->Running().TLSCert, "");
  EXPECT_EQ(relay->Port(), port);
  // Everything else did change: the new key works, over plain HTTP as before.
  EXPECT_EQ(CallWith(kNewKey), 200);
  EXPECT_EQ(CallWith(kAcmeKey), 401);
  EXPECT_FALSE(agent->closed);
}

TEST_F(ReloadFile, TheCommandLinesFlagsStillWinOverTheFile) {
  // All three settings contradict the flags below, so each check shows which side won.
  dir.write("relay.json", AcmeFile(kAcmeKey, R"("listen": "127.0.0.1:9", "minAgentVersion": "0.1.0", "anonymous": {"enabled": true}, )"));
  ConfigFlags flags;
  flags.Listen = "127.0.0.1:0";
  flags.MinAgentVersion = "0.5.0";
  flags.NoAnonymous = true;
  const std::size_t before = output.str().size();
  Reloader reloader(*relay, *console, path(), flags);
  ASSERT_FALSE(reloader.Reload());
  EXPECT_THAT(PrintedSince(output, before), Not(HasSubstr("restart")));
  EXPECT_EQ(relay->Running().MinAgentVersion, "0.5.0");
  EXPECT_FALSE(relay->Running().Anonymous.Enabled);
  // The version sent is above the minimum of 0.5.0, so the 403 comes from anonymous sessions being
  // off and not from an old client.
  EXPECT_EQ(CallSync("POST", "/v1/anon/sessions", {}, R"({"cliVersion":"0.6.0","machineId":"m"})").status, 403);
  AgentOptions old = AcmeAgent("prod", "machine-2");  // harlune 0.3.0
  Error refused = RefusedAgent(old);
  const auto* kind = refused.as<net::HandshakeStatusKind>();
  ASSERT_TRUE(kind) << refused.message();
  // 0.3.0 would satisfy the file's minimum of 0.1.0 but not the flag's 0.5.0, so this refusal
  // shows the flag's value at work on new handshakes.
  EXPECT_EQ(kind->status, 426);
  // The agent already online stays; the version is checked when agents connect.
  EXPECT_FALSE(agent->closed);
}

TEST_F(ReloadFile, WithoutAConfigurationFileThereIsNothingToReload) {
  const std::size_t before = output.str().size();
  Reloader reloader(*relay, *console, "", ConfigFlags{});
  // Having no file counts as success, not as a failure: the console says so, and both workspaces
  // and their keys stay as they were.
  EXPECT_FALSE(reloader.Reload());
  EXPECT_THAT(PrintedSince(output, before), HasSubstr("no configuration file to reload"));
  EXPECT_EQ(relay->Running().Workspaces.size(), 2u);
  EXPECT_EQ(CallWith(kAcmeKey), 200);
}

}  // namespace
}  // namespace harlune::relay::test
