// End-to-end: `harlune start` (the default command) run as a program against
// the fake tunnel server, which this test plays by hand: it answers hello,
// relays a request to a fake model server through the agent, and closes or
// refuses connections. Discovery is limited to the --provider URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <csignal>
#include <sstream>

#include "base/json.hpp"
#include "cli/binary_fixture.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "support/fake_model_servers.hpp"
#include "support/fake_tunnel_server.hpp"

namespace harlune::cli {
namespace {

namespace bj = boost::json;
using Peer = test::FakeTunnelServer::Peer;
using test::FakeReply;
using test::RecordedRequest;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

// Bounds for the agent's own steps (start-up, a scan, a connection); generous
// because the machine is shared.
constexpr std::chrono::milliseconds kAgentWait = 20s;

// relayOne compares this text byte for byte with what comes back through the tunnel.
constexpr std::string_view kCompletion = R"({"id":"c-1","object":"chat.completion","model":"gpt-test"})";
constexpr std::string_view kRejected =
    "the agent token was rejected. Run `harlune login` with a valid token (or `harlune logout` to run anonymously)";

// A local model server that speaks the OpenAI dialect and answers chat
// completions.
FakeReply modelServer(const RecordedRequest& request) {
  // Only the chat completion is answered here. All other requests, such as those of the agent's
  // scan, get the reply built from the OpenAI spec with its one model.
  if (request.method == "POST" && request.target == "/v1/chat/completions") {
    return FakeReply::json(200, std::string(kCompletion));
  }
  return test::model_server_reply(test::openai_spec({"gpt-test"}), request);
}

// The type of a text message; "" for binary ones.
std::string typeOf(const test::FakeWsMessage& m) {
  // Binary messages carry body frames and have no type name. Text whose type cannot be read is
  // returned whole in angle brackets, so a failed comparison prints the message itself.
  if (m.binary) return "";
  auto type = protocol::PeekType(m.data);
  return type ? *type : "<" + m.data + ">";
}

// The agent's reports that arrive at any time and are not what a test waits for.
bool background(const test::FakeWsMessage& m) {
  // A binary message has the type "" here and so is not taken for a background report; next()
  // hands body frames on to the test.
  const std::string type = typeOf(m);
  return type == protocol::kTypeMetrics || type == protocol::kTypeProviders || type == protocol::kTypePong;
}

// The test itself acts as the tunnel server. The usual order is launch, wait_peer, accept, then
// relayOne and interrupt: the agent reports itself online only after its hello is acknowledged,
// and interrupt expects a live connection on which the goodbye can arrive. Both fake servers are
// members, so their addresses are known before the agent starts.
class Start : public BinaryTest {
 protected:
  // The agent with discovery limited to the fake model server.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all{"--no-discover", "--name", "box", "--server", server.base_url(),
                                 "--provider", model.base_url()};
    // Extra arguments go last, after the fixed ones, so a test can add flags such as --json or
    // --token.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // The next message of the agent that is not a background report.
  std::optional<test::FakeWsMessage> next(Peer& peer) {
    for (;;) {
      // The wait starts afresh for each message, so kAgentWait bounds a single gap and not the
      // whole loop. An empty result is passed on as it is.
      auto m = peer.receive(kAgentWait);
      if (!m || !background(*m)) return m;
    }
  }
  // The next message, which must be a text message of `type`.
  bj::object expectText(Peer& peer, std::string_view type) {
    auto m = next(peer);
    if (!m) {
      // ASSERT macros need a function returning void, so a missing message is recorded as a
      // failure and an empty object is returned.
      ADD_FAILURE() << "no " << type << " message";
      return {};
    }
    EXPECT_EQ(typeOf(*m), type) << m->data;
    auto parsed = json::parse(m->data);
    return parsed && parsed->is_object() ? parsed->as_object() : bj::object{};
  }

  // Reads the agent's hello and accepts it.
  void accept(Peer& peer, std::string publicURL) {
    // The hello must be read before the acknowledgement is sent; the machine name in it comes from
    // --name in args().
    bj::object hello = expectText(peer, protocol::kTypeHello);
    EXPECT_EQ(bj::value_to<std::string>(hello["machineName"]), "box");
    protocol::HelloAck ack;
    ack.PublicURL = std::move(publicURL);
    peer.send_text(protocol::Encode(ack));
  }

  // Relays one chat completion through the agent and checks the answer.
  void relayOne(Peer& peer, std::uint32_t id) {
    // The request travels as three messages: start with method, path and headers, a binary frame
    // with the body, and the end mark. All of them carry the same id, which is how the agent joins
    // them and how the answer is matched.
    protocol::ReqStart req;
    req.StreamID = id;
    req.Method = "POST";
    req.Path = "/v1/chat/completions";
    req.Headers = {{"Content-Type", {"application/json"}}};
    const std::string body = R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}]})";
    peer.send_text(protocol::Encode(req));
    peer.send_binary(protocol::EncodeFrame(id, protocol::KindRequestBody, body));
    peer.send_text(protocol::Encode(protocol::StreamRef{std::string(protocol::kTypeReqEnd), id}));

    // expectText returns a parsed object, so it is turned back into text for Decode, which gives
    // the typed message.
    auto start = protocol::Decode<protocol::ResStart>(bj::serialize(expectText(peer, protocol::kTypeResStart)));
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->StreamID, id);
    EXPECT_EQ(start->Status, 200);

    std::string answer;
    // The body may arrive in several binary frames, which are joined in order. The first text
    // message that is not a background report ends the loop and must be the end of the response.
    for (;;) {
      auto m = next(peer);
      ASSERT_TRUE(m) << "the response did not end";
      if (!m->binary) {
        EXPECT_EQ(typeOf(*m), protocol::kTypeResEnd) << m->data;
        break;
      }
      auto frame = protocol::DecodeFrame(m->data);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->StreamID, id);
      EXPECT_EQ(frame->Kind, protocol::KindResponseBody);
      answer += frame->Payload;
    }
    EXPECT_EQ(answer, kCompletion);

    // The model server also records what the agent's scan asked for, so the comparison looks at
    // the last request and not at the first.
    auto served = model.recorded();
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served.back().target, "/v1/chat/completions");
    EXPECT_EQ(served.back().body, body);
  }

  // Interrupts the agent as Ctrl-C would and checks the goodbye on both sides.
  RunResult interrupt(test::RunningBinary& agent, Peer& peer) {
    // The shutdown is checked in the order it happens: a bye message with its reason, a normal
    // close with code 1000, then the exit of the process with code 0.
    agent.signal(SIGINT);
    bj::object bye = expectText(peer, protocol::kTypeBye);
    EXPECT_EQ(bj::value_to<std::string>(bye["reason"]), "cli shutdown");
    auto closed = peer.wait_closed(kAgentWait);
    EXPECT_TRUE(closed);
    // closed may be empty, and as this function returns a value it cannot use ASSERT; the check
    // before it records the failure and this one guards the access.
    if (closed) {
      EXPECT_EQ(closed->code, 1000);
      EXPECT_EQ(closed->reason, "bye");
    }
    RunResult r = agent.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }

  test::FakeTunnelServer server;
  test::FakeHttpServer model{modelServer};
};

TEST_F(Start, WithATokenServesARelayedRequestUntilInterrupted) {
  tmp.write("cfg/config.json", R"({"token": "tok-1", "machineId": "m-1"})");
  auto agent = launch(args());

  auto peer = server.wait_peer(kAgentWait);
  ASSERT_TRUE(peer) << agent->out() << agent->err();
  const test::HandshakeRecord& hs = peer->handshake();
  // The token and machine id come from the file written above, the name from the command line.
  EXPECT_EQ(hs.target, "/v1/agent/connect");
  EXPECT_EQ(hs.header("x-token"), "tok-1");
  EXPECT_EQ(hs.header("x-machine-id"), "m-1");
  EXPECT_EQ(hs.header("x-machine-name"), "box");
  EXPECT_FALSE(hs.has_header("x-endpoint")) << "the server has no named endpoints";
  accept(*peer, "https://box.tunnel.test");
  // The banner depends on the acknowledgement just sent, and waiting for it makes sure that the
  // request below meets an agent that is online.
  ASSERT_TRUE(agent->wait_output("Harlune is online", kAgentWait));

  relayOne(*peer, 1);
  // The request line may be printed a little after the response has ended. Without this wait the
  // interrupt could come first.
  ASSERT_TRUE(agent->wait_output("/v1/chat/completions", kAgentWait)) << "the request line";

  RunResult r = interrupt(*agent, *peer);
  EXPECT_THAT(r.out, HasSubstr("harlune 0.3.0 - discovering local model servers...\n"));
  EXPECT_THAT(r.out, HasSubstr("https://box.tunnel.test"));
  EXPECT_THAT(r.out, Not(HasSubstr("anonymous"))) << "no anonymous notice with a token";
  // The goodbye has to be the very last line of the output, not merely present.
  EXPECT_TRUE(r.out.ends_with("\nbye\n")) << r.out;
  EXPECT_EQ(r.err, "");
  // A configured token means that no anonymous session may be requested.
  EXPECT_EQ(server.api().count(test::kAnonSessionsPath), 0u);
}

TEST_F(Start, JsonOutputIsOnlyJsonLines) {
  tmp.write("cfg/config.json", R"({"token": "tok-1", "machineId": "m-1"})");
  auto agent = launch(args({"--json"}));
  auto peer = server.wait_peer(kAgentWait);
  ASSERT_TRUE(peer) << agent->out() << agent->err();
  accept(*peer, "https://box.tunnel.test");
  ASSERT_TRUE(agent->wait_output("\"event\":\"online\"", kAgentWait));
  // The server picks the stream id, so a number other than 1 shows that the agent echoes it and
  // does not count for itself.
  relayOne(*peer, 7);
  ASSERT_TRUE(agent->wait_output("\"event\":\"request\"", kAgentWait));
  RunResult r = interrupt(*agent, *peer);

  std::istringstream lines(r.out);
  std::vector<std::string> events;
  // The whole output is read back after the exit, so lines printed during the shutdown must be
  // JSON objects too.
  for (std::string line; std::getline(lines, line);) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed && parsed->is_object()) << "not a JSON object: " << line;
    events.push_back(bj::value_to<std::string>(parsed->as_object()["event"]));
  }
  // front() and back() need at least one element.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "info");
  EXPECT_EQ(events.back(), "bye");
  // One acknowledgement and one relayed request must give exactly one event of each kind.
  EXPECT_EQ(std::count(events.begin(), events.end(), "online"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "request"), 1);
}

TEST_F(Start, RejectedTokenEndsWithTheMessageAlone) {
  // Set once for both rounds of the loop. No connection is ever accepted, so harlune() simply
  // waits for the program to end by itself.
  server.refuse_handshakes(401, R"({"error":"bad token"})");
  for (bool json : {false, true}) {
    RunResult r = harlune(args(json ? std::vector<std::string>{"--token", "bad", "--json"}
                                    : std::vector<std::string>{"--token", "bad"}));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (json) {
      // kRejected has no quotes or backslashes, so it can be placed in the JSON text unescaped.
      // The match stops at the closing quote and leaves open what follows.
      EXPECT_THAT(r.out, HasSubstr("{\"event\":\"error\",\"message\":\"" + std::string(kRejected) + "\""));
    } else {
      // The text form: a time stamp, two spaces and the message, as the last line.
      EXPECT_TRUE(r.out.ends_with("  " + std::string(kRejected) + "\n")) << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("bye")));
    }
  }
}

TEST_F(Start, AnAnonymousSessionIsSavedAndResumedAfterARestart) {
  auto first = launch(args());
  auto peer = server.wait_peer(kAgentWait);
  ASSERT_TRUE(peer) << first->out() << first->err();
  // No token is configured, so this one comes from the anonymous session the server granted.
  EXPECT_EQ(peer->handshake().header("x-token"), "agent-1");
  accept(*peer, "https://anon-1.tunnel.test");
  ASSERT_TRUE(first->wait_output("consumer-1", kAgentWait)) << "the consumer token is shown";
  // Waits for the process to exit, so the first agent is gone before its state file is read and
  // the second one starts.
  RunResult r = interrupt(*first, *peer);

  // The notice comes after the discovery line and before the tunnel's own output.
  const auto discovering = r.out.find("discovering local model servers...");
  const auto notice = r.out.find("No token configured: starting an anonymous 30-minute session.\n");
  const auto connecting = r.out.find("connecting");
  ASSERT_NE(notice, std::string::npos) << r.out;
  // find returns npos, the largest possible offset, when the text is absent, so a missing
  // discovery line fails this comparison as well.
  EXPECT_LT(discovering, notice);
  EXPECT_LT(notice, connecting) << r.out;

  const std::string state = configDir() + "/anon-session.json";
  // The state file holds the session's agent token and must therefore be private to its owner.
  EXPECT_EQ(test::file_mode(state), 0600u);
  EXPECT_THAT(tmp.read("cfg/anon-session.json"), HasSubstr("\"agentToken\": \"agent-1\""));
  ASSERT_EQ(server.api().count(test::kAnonSessionsPath), 1u);

  auto second = launch(args());
  auto again = server.wait_peer(kAgentWait);
  ASSERT_TRUE(again) << second->out() << second->err();
  EXPECT_EQ(again->handshake().header("x-token"), "agent-1");
  accept(*again, "https://anon-1.tunnel.test");
  ASSERT_TRUE(second->wait_output("resumed previous anonymous session", kAgentWait));
  interrupt(*second, *again);
  // The server counts across both runs. A count still at 1 proves that the second agent took its
  // token from the state file.
  EXPECT_EQ(server.api().count(test::kAnonSessionsPath), 1u) << "no new session request";
}

TEST_F(Start, ASavedEndpointThatIsGoneIsForgotten) {
  // The saved slug no longer exists: it is dropped and the only custom
  // endpoint is served.
  tmp.write("cfg/config.json", R"({"token": "tok-1", "machineId": "m-1", "endpoint": "old"})");
  // Scripted before the launch because the agent needs the listing to choose an endpoint before it
  // connects; the choice is already in the handshake header. "main" is the default, which leaves
  // "team-b" as the single custom endpoint, so nothing has to be asked.
  server.api().script(test::kEndpointsPath,
                      {FakeReply::json(200, test::listing_json({{.slug = "main", .isDefault = true},
                                                                {.slug = "team-b", .name = "Team B"}}))});
  auto agent = launch(args());
  auto peer = server.wait_peer(kAgentWait);
  ASSERT_TRUE(peer) << agent->out() << agent->err();
  EXPECT_EQ(peer->handshake().header("x-endpoint"), "team-b");
  // Read right after the handshake: "old" is gone by then, and "team-b" is not written in its
  // place, since an automatic choice is not remembered.
  EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"token\": \"tok-1\",\n  \"machineId\": \"m-1\"\n}");
  EXPECT_TRUE(agent->wait_output("saved endpoint \"old\" no longer exists; choosing again\n", kAgentWait));
  EXPECT_TRUE(agent->wait_output("Using endpoint team-b (only one)\n", kAgentWait));
  accept(*peer, "https://team-b.tunnel.test");
  ASSERT_TRUE(agent->wait_output("Harlune is online", kAgentWait));

  // Remembered by hand, then removed on the server while being served.
  tmp.write("cfg/config.json", R"({"token": "tok-1", "machineId": "m-1", "endpoint": "team-b"})");
  // Code 4404 ends the run for good, so the test waits for the exit without sending a signal. The
  // slug being served equals the saved one, which is why it is removed from the file. The close
  // reason appears in brackets at the end of the message.
  peer->close(4404, "endpoint deleted");
  RunResult r = agent->wait();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(tmp.read("cfg/config.json"), "{\n  \"token\": \"tok-1\",\n  \"machineId\": \"m-1\"\n}");
  EXPECT_TRUE(r.out.ends_with("  endpoint 'team-b' was deleted, disabled or not found - pick another with --endpoint "
                              "<slug> (see `harlune endpoints`) [endpoint deleted]\n"))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("\nbye\n")));
}

TEST_F(Start, AnUnwritableConfigurationDirectoryOnlyWarns) {
  tmp.write("plain", "x");
  // The directory would lie below a regular file, so it cannot be created. With no readable
  // configuration the agent runs anonymously, and neither the machine id nor the session can be
  // kept, yet it must still come online.
  auto agent = launch(args(), {"HARLUNE_CONFIG_DIR=" + tmp.file("plain/cfg")});
  auto peer = server.wait_peer(kAgentWait);
  ASSERT_TRUE(peer) << agent->out() << agent->err();
  accept(*peer, "https://anon-1.tunnel.test");
  ASSERT_TRUE(agent->wait_output("Harlune is online", kAgentWait));
  RunResult r = interrupt(*agent, *peer);
  // Looks for this one warning and does not compare the whole error output.
  EXPECT_THAT(r.err, HasSubstr("warning: cannot persist machine id: mkdir " + tmp.file("plain") + ": not a directory\n"));
  EXPECT_TRUE(r.out.ends_with("\nbye\n")) << r.out;
}

}  // namespace
}  // namespace harlune::cli
