// Relayed requests end to end: the fake tunnel server opens streams, the
// client forwards them to fake model servers and streams the answers back.
#include <gmock/gmock.h>

#include <deque>
#include <set>

#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "support/fake_streaming_server.hpp"
#include "tunnel_fixture.hpp"

namespace harlune::tunnel::testing {
namespace {

using harlune::test::FakeReply;
using harlune::test::RecordedRequest;
using harlune::test::StreamGate;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds the members of a req_start message. Without headers the member is left out altogether, so
// those requests also show that it is optional.
bj::object reqStart(std::uint32_t id, std::string_view providerId, std::string_view method, std::string_view path,
                    bj::object headers = {}) {
  bj::object m{{"streamId", id}, {"providerId", providerId}, {"method", method}, {"path", path}};
  if (!headers.empty()) m["headers"] = std::move(headers);
  return m;
}

// Sends a whole request: req_start, the body in the given pieces, req_end.
void sendRequest(Peer& peer, std::uint32_t id, std::string_view providerId, std::string_view method,
                 std::string_view path, const std::vector<std::string>& body = {}, bj::object headers = {}) {
  peer.send_text(msg("req_start", reqStart(id, providerId, method, path, std::move(headers))));
  // Each piece becomes a binary frame of its own. With no pieces, req_end follows req_start
  // directly and the request has no body.
  for (const auto& piece : body) peer.send_binary(bodyFrame(id, piece));
  peer.send_text(msg("req_end", {{"streamId", id}}));
}

// Adds what relayed requests need on top of the tunnel fixture: a session that is already
// accepted, and a reader for the error message that belongs to one stream.
class StreamsTest : public TunnelTest {
 protected:
  // Starts a session that is acknowledged, with these ack members.
  std::shared_ptr<RunningSession> online(bj::object ackMembers = {}) {
    auto r = start();
    // An ASSERT cannot be used in a function that returns a value, so a missing peer is only
    // recorded here. Callers have to check the peer again before using it.
    EXPECT_TRUE(r->peer);
    if (r->peer) handshake(*r->peer, std::move(ackMembers));
    return r;
  }

  // The error message the client sent for stream `id`.
  std::optional<Sent> errorFor(Peer& peer, std::uint32_t id) {
    auto err = nextOf(peer, "error");
    if (err) {
      // A wrong stream id marks the test as failed, but the message is still returned so that the
      // caller's checks can show more of what went wrong.
      EXPECT_EQ(num(err->json, "streamId"), id) << err->data;
    }
    return err;
  }
};

// One model API as seen from the tunnel: the request to relay, the events the local server answers
// with, and what the request report should say about it afterwards.
struct DialectCase {
  std::string name;
  harlune::test::ModelServerSpec spec;
  std::string path;  // as relayed, with a query
  std::string body;  // split in two frames
  std::vector<std::string> events;
  // True when each event is a line of JSON, false when the events are sent as server-sent events.
  bool ndjson;
  // Taken from the request body, except for the gemini case, whose body names no model: there it
  // comes from the path.
  std::string model;
  // The output tokens given in the last event, for example 7 from completion_tokens and not the 3
  // prompt tokens beside it.
  std::int32_t tokens;
};

// Sends one request per API through a single session and follows it all the way: the head, each
// piece of the answer, the end, what the local server received and what the UI was told.
TEST_F(StreamsTest, EveryDialectStreamsThroughByteForByteAndChunkByChunk) {
  const DialectCase cases[] = {
      {"openai", harlune::test::openai_spec({"m1"}), "/v1/chat/completions?trace=1",
       R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":7}})"},
       false, "m1", 7},
      {"anthropic", harlune::test::anthropic_spec({"claude-x"}), "/v1/messages",
       R"({"model":"claude-x","max_tokens":50,"stream":true})",
       {R"({"type":"message_start"})", R"({"type":"content_block_delta","delta":{"text":"Hi"}})",
        R"({"type":"message_delta","usage":{"output_tokens":5}})"},
       false, "claude-x", 5},
      {"gemini", harlune::test::gemini_spec({"g1"}), "/v1beta/models/g1:streamGenerateContent?alt=sse",
       R"({"contents":[{"parts":[{"text":"hi"}]}]})",
       {R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]})",
        R"({"candidates":[],"usageMetadata":{"candidatesTokenCount":4}})"},
       false, "g1", 4},
      {"ollama", harlune::test::ollama_spec({"llama3"}), "/api/chat",
       R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})",
       {R"({"message":{"content":"Hi"},"done":false})", R"({"message":{"content":"!"},"done":false})",
        R"({"done":true,"eval_count":9})"},
       true, "llama3", 9},
  };
  // All servers are up before discovery runs, so each request has to find its own through the
  // provider id.
  std::vector<std::unique_ptr<LocalServer>> servers;
  std::vector<std::string> bases;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<LocalServer>(c.spec));
    bases.push_back(servers.back()->base_url());
  }
  discover(bases);
  auto r = online();
  ASSERT_TRUE(r->peer);

  std::uint32_t id = 10;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    LocalServer& local = *servers[i];
    // The handler keeps a reference to this gate. That works because the one request it serves is
    // over before the loop body ends.
    StreamGate gate;
    local.on_request([&](const RecordedRequest&) {
      FakeReply reply = c.ndjson ? harlune::test::ndjson_reply(c.events, &gate) : harlune::test::sse_reply(c.events, &gate);
      // The cookie must not leave the machine. The two spellings of X-Multi have to arrive as one
      // lower-case header with the values joined, "a, b".
      reply.headers.emplace_back("Set-Cookie", "session=secret");
      reply.headers.emplace_back("X-Multi", "a");
      reply.headers.emplace_back("x-multi", "b");
      return reply;
    });
    const std::string provider = providerFor(local.base_url());
    ++id;
    // The body is cut in the middle without regard to the JSON in it. The local server must still
    // receive it whole, which is checked further down.
    const std::size_t half = c.body.size() / 2;
    sendRequest(*r->peer, id, provider, "POST", c.path, {c.body.substr(0, half), c.body.substr(half)},
                {{"Content-Type", "application/json"}, {"Accept", bj::array{"text/event-stream", "*/*"}}});

    auto head = nextOf(*r->peer, "res_start");
    ASSERT_TRUE(head);
    EXPECT_EQ(num(head->json, "streamId"), id);
    EXPECT_EQ(num(head->json, "status"), 200);
    const bj::object& headers = head->json.at("headers").as_object();
    EXPECT_EQ(str(headers, "content-type"), c.ndjson ? "application/x-ndjson" : "text/event-stream");
    EXPECT_EQ(str(headers, "x-multi"), "a, b");
    EXPECT_FALSE(headers.contains("set-cookie"));
    for (const auto& [name, value] : headers) EXPECT_EQ(std::string(name), text::to_lower(name));

    // Each piece reaches the tunnel server before the local server sends the next.
    for (std::size_t k = 0; k < c.events.size(); ++k) {
      // The local server holds the next event back until the gate is released. If the client
      // collected the answer before passing it on, this read would find nothing and the test would
      // fail.
      auto frame = nextFrame(*r->peer);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->id, id);
      EXPECT_EQ(frame->kind, protocol::KindResponseBody);
      EXPECT_EQ(frame->payload, c.ndjson ? harlune::test::ndjson_line(c.events[k]) : harlune::test::sse_event(c.events[k]));
      gate.release();
    }
    auto end = nextOf(*r->peer, "res_end");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data, R"({"type":"res_end","streamId":)" + std::to_string(id) + "}");

    // The request arrived as it was sent.
    auto served = local.served();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].method, "POST");
    EXPECT_EQ(served[0].target, c.path);
    EXPECT_EQ(served[0].body, c.body);
    EXPECT_EQ(served[0].header("Content-Type"), "application/json");

    // The UI collects reports over the whole test, so the first case waits for one report, the
    // second for two, and so on.
    ASSERT_TRUE(ui.wait_requests(i + 1));
    auto report = ui.requests().back();
    EXPECT_EQ(report.Method, "POST");
    // The report leaves out the query: "/v1/chat/completions?trace=1" becomes
    // "/v1/chat/completions". For a path without a question mark find returns npos and substr
    // keeps all of it.
    EXPECT_EQ(report.Path, c.path.substr(0, c.path.find('?')));
    EXPECT_EQ(report.Model, c.model);
    EXPECT_EQ(report.Status, 200);
    EXPECT_EQ(report.Tokens, c.tokens);
    EXPECT_EQ(report.Provider, provider);
    EXPECT_GT(report.Duration.count(), 0);
  }
  EXPECT_EQ(inflight(), 0);
}

// Runs one session with a single provider and another with two. The same empty provider id works
// in the first and is refused in the second, where it would be ambiguous.
TEST_F(StreamsTest, TheProviderIsTheNamedOneOrTheOnlyOne) {
  LocalServer a(harlune::test::openai_spec({"m1"}));
  LocalServer b(harlune::test::openai_spec({"m2"}));
  a.on_request([](const RecordedRequest&) { return FakeReply::json(200, R"({"from":"a"})"); });
  b.on_request([](const RecordedRequest&) { return FakeReply::json(200, R"({"from":"b"})"); });
  const std::string unknown = "unknown provider: requests may only target discovered or configured providers";

  // One provider: an empty id means that one.
  discover({a.base_url()});
  auto one = online();
  ASSERT_TRUE(one->peer);
  sendRequest(*one->peer, 1, "", "POST", "/v1/embeddings?limit=5", {"{}"});
  ASSERT_TRUE(nextOf(*one->peer, "res_start"));
  auto frame = nextFrame(*one->peer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"from":"a"})");
  ASSERT_TRUE(ui.wait_requests(1));
  EXPECT_EQ(ui.requests()[0].Path, "/v1/embeddings");
  EXPECT_EQ(ui.requests()[0].Provider, providerFor(a.base_url()));
  stopRun(*one);
  ended(*one);

  // Two: an empty id is looked up as it is and found nowhere; an unknown id
  // neither. Neither reaches a local server.
  discover({a.base_url(), b.base_url()});
  auto two = online();
  ASSERT_TRUE(two->peer);
  // The first session already had a request served, so the final check counts from here: of the
  // three requests that follow, just one may reach a local server.
  const std::size_t servedBefore = a.served().size() + b.served().size();
  sendRequest(*two->peer, 2, "", "POST", "/v1/embeddings", {"{}"});
  auto err = errorFor(*two->peer, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(str(err->json, "code"), "path_not_allowed");
  EXPECT_EQ(str(err->json, "message"), unknown);
  sendRequest(*two->peer, 3, "no-such-provider", "POST", "/v1/embeddings", {"{}"});
  err = errorFor(*two->peer, 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(str(err->json, "message"), unknown);
  // One report from the first session plus two refusals. A request refused for its provider is
  // reported with status 403, but without a provider, because none was found.
  ASSERT_TRUE(ui.wait_requests(3));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(ui.requests()[i].Status, 403);
    EXPECT_EQ(ui.requests()[i].Provider, "");
  }
  // The named one is served.
  sendRequest(*two->peer, 4, providerFor(b.base_url()), "POST", "/v1/embeddings", {"{}"});
  ASSERT_TRUE(nextOf(*two->peer, "res_start"));
  frame = nextFrame(*two->peer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"from":"b"})");
  EXPECT_EQ(a.served().size() + b.served().size(), servedBefore + 1);
}

TEST_F(StreamsTest, WithoutDiscoveryNoRequestIsServed) {
  auto r = online();
  ASSERT_TRUE(r->peer);
  sendRequest(*r->peer, 5, "", "POST", "/v1/chat/completions", {"{}"});
  auto err = errorFor(*r->peer, 5);
  ASSERT_TRUE(err);
  // With no providers at all the message differs from the one for an unknown id, while the code
  // stays the same.
  EXPECT_EQ(err->data, R"({"type":"error","streamId":5,"code":"path_not_allowed","message":"no providers available"})");
  ASSERT_TRUE(ui.wait_requests(1));
  EXPECT_EQ(ui.requests()[0].Status, 403);
  EXPECT_EQ(ui.requests()[0].Provider, "");
}

// The refused requests cover model management calls, a path with dot segments, a trailing slash, a
// double slash that could be read as another host, and a line break that could smuggle in a
// header.
TEST_F(StreamsTest, PathsOutsideTheAllowListNeverReachTheLocalServer) {
  LocalServer local(harlune::test::ollama_spec({"llama3"}));
  discover({local.base_url()});
  auto r = online();
  ASSERT_TRUE(r->peer);
  const std::pair<std::string, std::string> refused[] = {
      {"POST", "/api/pull"},         {"DELETE", "/api/delete"},     {"GET", "/v1/../api/tags"},
      {"GET", "/v1/models/"},        {"POST", "//evil.example/api/chat"}, {"GET", "/api/tags\r\nX-Evil: 1"},
  };
  std::uint32_t id = 100;
  for (const auto& [method, path] : refused) {
    SCOPED_TRACE(method + " " + path);
    // The empty provider id resolves to the one discovered server, so the refusal is due to the
    // method or path and not to the provider.
    sendRequest(*r->peer, ++id, "", method, path);
    auto err = errorFor(*r->peer, id);
    ASSERT_TRUE(err);
    EXPECT_EQ(str(err->json, "code"), "path_not_allowed");
  }
  EXPECT_TRUE(local.served().empty());
}

TEST_F(StreamsTest, TheConcurrencyLimitRefusesAndReleases) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  // Three gates for the streams that are admitted: 1, 2 and 4. Stream 3 is refused and takes none.
  // Gates are handed out in the order requests arrive, so the first one may belong to either of
  // the first two streams.
  std::deque<StreamGate> gates(3);
  std::size_t requests = 0;
  local.on_request([&](const RecordedRequest&) { return harlune::test::sse_reply({"{}", "{}"}, &gates.at(requests++)); });
  discover({local.base_url()});
  // A second ack lowers the limit; that is the one that counts.
  auto r = online({{"maxStreams", 5}});
  ASSERT_TRUE(r->peer);
  ack(*r->peer, {{"maxStreams", 2}});
  for (std::uint32_t id : {1u, 2u}) sendRequest(*r->peer, id, "", "POST", "/v1/chat/completions", {"{}"});
  // Both are under way: each has its head and first piece out, in any order.
  int heads = 0, frames = 0;
  // Heads and frames of the two streams may be interleaved, so they are counted together. Each
  // comparison adds 0 or 1.
  while (heads < 2 || frames < 2) {
    auto got = next(*r->peer);
    ASSERT_TRUE(got) << heads << " heads and " << frames << " frames";
    heads += got->type() == "res_start";
    frames += got->binary;
  }
  EXPECT_EQ(inflight(), 2);

  sendRequest(*r->peer, 3, "", "POST", "/v1/chat/completions", {"{}"});
  auto err = errorFor(*r->peer, 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->data,
            R"({"type":"error","streamId":3,"code":"internal","message":"machine is at its concurrency limit"})");

  // One finishes; the next request is admitted.
  gates[0].release();
  ASSERT_TRUE(nextFrame(*r->peer));
  ASSERT_TRUE(nextOf(*r->peer, "res_end"));
  // The report marks the end of the finished request. Sending the next one before that could meet
  // a limit that is still reached.
  ASSERT_TRUE(ui.wait_requests(1));
  sendRequest(*r->peer, 4, "", "POST", "/v1/chat/completions", {"{}"});
  auto head = nextOf(*r->peer, "res_start");
  ASSERT_TRUE(head);
  EXPECT_EQ(num(head->json, "streamId"), 4);
  EXPECT_EQ(ui.requests().size(), 1u);  // refusals make no request report
  // Lets the two streams still waiting at their gates run to their end instead of leaving them
  // stuck when the test finishes.
  for (auto& gate : gates) gate.open();
}

// The id of a stream in progress is used again for a different path. The second request must
// neither disturb the first nor get an answer, not even an error.
TEST_F(StreamsTest, ADuplicateStreamIdIsIgnoredWithoutReply) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  StreamGate gate;
  local.on_request([&](const RecordedRequest&) { return harlune::test::sse_reply({"one", "two"}, &gate); });
  discover({local.base_url()});
  auto r = online();
  ASSERT_TRUE(r->peer);
  sendRequest(*r->peer, 7, "", "POST", "/v1/chat/completions", {R"({"model":"m1"})"});
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  // The same id again, with a body of its own: nothing changes.
  r->peer->send_text(msg("req_start", reqStart(7, "", "POST", "/v1/embeddings")));
  // A marker: whatever the duplicate might have caused is sent before this ping's pong and is
  // collected in the loop below.
  r->peer->send_text(msg("ping", {{"ts", 1}}));
  std::vector<std::string> seen;
  for (;;) {
    auto got = next(*r->peer);
    ASSERT_TRUE(got);
    if (got->type() == "pong") break;
    if (got->type() != "metrics" && got->type() != "providers") seen.push_back(got->binary ? "frame" : got->type());
  }
  // Each also accepts an empty list, which is right here: the first frame may have been read
  // already or may still be on its way.
  EXPECT_THAT(seen, ::testing::Each(::testing::Eq("frame")));  // at most the first stream's own frame
  gate.open();
  ASSERT_TRUE(nextFrame(*r->peer));
  auto end = nextOf(*r->peer, "res_end");
  ASSERT_TRUE(end);
  EXPECT_EQ(num(end->json, "streamId"), 7);
  ASSERT_TRUE(ui.wait_requests(1));
  EXPECT_EQ(ui.requests()[0].Path, "/v1/chat/completions");
  EXPECT_EQ(local.served().size(), 1u);
  EXPECT_EQ(inflight(), 0);
}

// Up to 64 body chunks may wait for a stream whose task has not taken them yet. Stream 7 gets
// exactly 64 and is served; stream 8 gets 65 and fails, without harm to its neighbour.
TEST_F(StreamsTest, The65thQueuedChunkOverflowsOnlyItsOwnStream) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  local.on_request([](const RecordedRequest& request) { return FakeReply::json(200, "got " + request.body); });
  discover({local.base_url()});
  auto r = online();
  ASSERT_TRUE(r->peer);
  // Both streams get their chunks in one go, before either task has run:
  // nothing between the calls lets the loop turn.
  auto queued = loop.run([&]() -> asio::awaitable<bool> {
    protocol::ReqStart fits;
    fits.StreamID = 7;
    fits.Method = "POST";
    fits.Path = "/v1/chat/completions";
    protocol::ReqStart floods = fits;
    floods.StreamID = 8;
    // The session is called directly instead of through the socket. Over the network the stream
    // tasks could run between two chunks and empty their queues, and the overflow would depend on
    // timing.
    co_await r->s->startStream(fits);
    co_await r->s->startStream(floods);
    // The letters run from a to z and start again at i = 26, so a lost or reordered chunk would
    // change the body compared below.
    for (int i = 0; i < 64; ++i) co_await r->s->onBinary(bodyFrame(7, std::string(1, static_cast<char>('a' + i % 26))));
    for (int i = 0; i < 65; ++i) co_await r->s->onBinary(bodyFrame(8, "x"));
    co_return true;
  }());
  ASSERT_TRUE(queued);
  auto err = errorFor(*r->peer, 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->data, R"({"type":"error","streamId":8,"code":"overflow","message":"request body buffer overflow"})");

  // The stream that stayed within 64 chunks is served whole.
  r->peer->send_text(msg("req_end", {{"streamId", 7}}));
  auto head = nextOf(*r->peer, "res_start");
  ASSERT_TRUE(head);
  EXPECT_EQ(num(head->json, "streamId"), 7);
  auto frame = nextFrame(*r->peer);
  ASSERT_TRUE(frame);
  std::string body;
  for (int i = 0; i < 64; ++i) body += static_cast<char>('a' + i % 26);
  EXPECT_EQ(frame->payload, "got " + body);
  ASSERT_TRUE(nextOf(*r->peer, "res_end"));

  // The overflowed stream is reported as cancelled by the server.
  ASSERT_TRUE(ui.wait_requests(2));
  // The two requests end independently and may be reported in either order, so the statuses are
  // compared without regard to it.
  std::multiset<std::int32_t> statuses;
  for (const auto& report : ui.requests()) statuses.insert(report.Status);
  EXPECT_EQ(statuses, (std::multiset<std::int32_t>{200, 499}));
  // The overflowed request never got as far as the local server.
  EXPECT_EQ(local.served().size(), 1u);
  EXPECT_EQ(inflight(), 0);
}

// Two messages stop a stream: a cancel and an error that names it. After either one, nothing more
// of the answer may be sent, even though the local server goes on producing it.
TEST_F(StreamsTest, ACancelStopsTheResponseAndReports499) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  // A gate per request: what one case lets out must not reach the next.
  std::deque<StreamGate> gates(2);
  std::size_t requests = 0;
  local.on_request([&](const RecordedRequest&) {
    return harlune::test::sse_reply({"first", "second", "third"}, &gates.at(requests++));
  });
  discover({local.base_url()});
  auto r = online();
  ASSERT_TRUE(r->peer);

  struct Case {
    std::string name;
    std::string stop;  // the server's message that ends the stream
  } cases[] = {
      {"cancel", msg("cancel", {{"streamId", 21}})},
      {"error naming the stream", msg("error", {{"streamId", 22}, {"message", "caller went away"}})},
  };
  // The ids 21 and 22 are written into the cases above. id is raised before use, so id - 20 gives
  // the number of reports to wait for, 1 and then 2, and id - 21 the index of the gate, 0 and then
  // 1.
  std::uint32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    sendRequest(*r->peer, id, "", "POST", "/v1/chat/completions", {"{}"});
    ASSERT_TRUE(nextOf(*r->peer, "res_start"));
    auto first = nextFrame(*r->peer);
    ASSERT_TRUE(first);
    r->peer->send_text(c.stop);
    // Waiting for the report makes sure the cancel has taken effect before the gate lets more of
    // the answer out. Otherwise a frame could rightly be sent just ahead of it.
    ASSERT_TRUE(ui.wait_requests(id - 20));
    EXPECT_EQ(ui.requests().back().Status, 499);
    // The local server goes on; nothing more of the stream is sent.
    gates.at(id - 21).release(2);
    // A marker for the end of the check: up to its pong, neither a frame nor a res_end may turn
    // up.
    r->peer->send_text(msg("ping", {{"ts", 3}}));
    for (;;) {
      auto got = next(*r->peer);
      ASSERT_TRUE(got);
      if (got->type() == "pong") break;
      EXPECT_FALSE(got->binary) << "a frame after the cancel";
      EXPECT_NE(got->type(), "res_end");
    }
  }
  EXPECT_TRUE(ui.wait_line("warn: server: caller went away"));
  EXPECT_EQ(inflight(), 0);
}

// The status 200 has already gone out when the local server fails, so it cannot be taken back. An
// error message in place of res_end is what tells the other side that the body is incomplete.
TEST_F(StreamsTest, ALocalServerThatDiesMidBodyFailsTheStream) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  local.on_request([](const RecordedRequest&) {
    // The body is 7 bytes long while 1000 are announced. The client can therefore tell the early
    // close from a regular end.
    FakeReply reply = FakeReply::text(200, "partial");
    reply.contentLength = 1000;  // promised, never sent
    reply.ending = FakeReply::Ending::Close;
    return reply;
  });
  discover({local.base_url()});
  auto r = online();
  ASSERT_TRUE(r->peer);
  sendRequest(*r->peer, 9, "", "POST", "/v1/completions", {"{}"});
  auto head = nextOf(*r->peer, "res_start");
  ASSERT_TRUE(head);
  EXPECT_EQ(num(head->json, "status"), 200);
  std::string got;
  std::optional<Sent> after;
  for (;;) {
    after = next(*r->peer);
    ASSERT_TRUE(after);
    if (after->binary) {
      // A binary message starts with the frame header; what follows it is the piece of the body.
      got += after->data.substr(protocol::kFrameHeaderSize);
    } else if (after->type() != "metrics" && after->type() != "providers") {
      break;
    }
  }
  EXPECT_EQ(got, "partial");
  // The server learns that the response will not be completed.
  EXPECT_EQ(after->type(), "error");
  EXPECT_EQ(num(after->json, "streamId"), 9);
  EXPECT_EQ(str(after->json, "code"), "upstream_unreachable");
  const std::string message = str(after->json, "message");
  EXPECT_THAT(message, StartsWith("local model server broke off the response: "));
  // Only the cause leaves the machine: neither the local server's address
  // nor the request line the client wraps its failures in.
  const std::string address = local.base_url().substr(local.base_url().find("://") + 3);
  EXPECT_THAT(message, Not(HasSubstr(address)));
  EXPECT_THAT(message, Not(HasSubstr("http://")));
  EXPECT_THAT(message, Not(HasSubstr("/v1/completions")));
  // Something must follow the fixed opening, so the cause is not lost when the address is removed.
  EXPECT_GT(message.size(), std::string_view("local model server broke off the response: ").size());
  ASSERT_TRUE(ui.wait_requests(1));
  // The report keeps the status the local server sent, although the body broke off.
  EXPECT_EQ(ui.requests()[0].Status, 200);
  EXPECT_TRUE(stillRunning(*r, 0ms));
}

// Mixes one good request with frames that belong nowhere: an unknown stream, a response frame in
// the wrong direction, an unknown kind and one too short for a header. Each has to be dropped
// without ending the stream or the session.
TEST_F(StreamsTest, StrayFramesAndLateChunksChangeNothing) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  local.on_request([](const RecordedRequest& request) { return FakeReply::json(200, "got " + request.body); });
  discover({local.base_url()});
  auto r = online();
  ASSERT_TRUE(r->peer);
  // The request is sent step by step, because sendRequest leaves no room for other frames between
  // its start and its end.
  r->peer->send_text(msg("req_start", reqStart(5, "", "POST", "/v1/embeddings")));
  r->peer->send_binary(bodyFrame(99, "unknown stream"));
  r->peer->send_binary(protocol::EncodeFrame(5, protocol::KindResponseBody, "wrong kind"));
  r->peer->send_binary(protocol::EncodeFrame(5, 7, "unknown kind"));
  r->peer->send_binary("abc");  // shorter than a header
  r->peer->send_binary(bodyFrame(5, "real"));
  // An empty chunk is allowed. It adds nothing to the body and does not end it.
  r->peer->send_binary(bodyFrame(5, ""));
  r->peer->send_text(msg("req_end", {{"streamId", 5}}));
  r->peer->send_binary(bodyFrame(5, " late"));  // after req_end: dropped
  auto head = nextOf(*r->peer, "res_start");
  ASSERT_TRUE(head);
  auto frame = nextFrame(*r->peer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "got real");
  ASSERT_TRUE(nextOf(*r->peer, "res_end"));
  ASSERT_EQ(local.served().size(), 1u);
  EXPECT_EQ(local.served()[0].body, "real");
  EXPECT_TRUE(stillRunning(*r, 0ms));
}

// A drain lets running requests finish and refuses new ones. The gate keeps stream 1 open, so the
// session can be observed while it drains; letting the last piece go then ends the session.
TEST_F(StreamsTest, ADrainFinishesTheRequestsInFlightFirst) {
  LocalServer local(harlune::test::openai_spec({"m1"}));
  StreamGate gate;
  local.on_request([&](const RecordedRequest&) { return harlune::test::sse_reply({"a", "b"}, &gate); });
  discover({local.base_url()});
  // The short interval makes a metrics message appear soon after the drain has begun.
  auto r = online({{"metricsIntervalMs", 10}});
  ASSERT_TRUE(r->peer);
  sendRequest(*r->peer, 1, "", "POST", "/v1/chat/completions", {"{}"});
  ASSERT_TRUE(nextOf(*r->peer, "res_start"));
  ASSERT_TRUE(nextFrame(*r->peer));

  r->peer->send_text(msg("drain"));
  r->peer->send_text(msg("drain"));  // a second one changes nothing
  ASSERT_TRUE(ui.wait_line("state draining: server asked to finish in-flight requests"));
  sendRequest(*r->peer, 2, "", "POST", "/v1/chat/completions", {"{}"});
  auto refused = nextOf(*r->peer, "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, R"({"type":"error","streamId":2,"code":"internal","message":"machine is draining"})");
  // Metrics say so while the drain lasts.
  for (;;) {
    auto got = next(*r->peer);
    ASSERT_TRUE(got);
    if (got->type() == "metrics" && str(got->json, "health") == "draining") {
      // Stream 1 is still running. The refused stream 2 does not count as in flight.
      EXPECT_EQ(num(got->json, "inFlight"), 1);
      break;
    }
  }
  EXPECT_TRUE(stillRunning(*r, 0ms));

  // Lets out the last piece. The order read below matters: the answer must be complete before the
  // bye, or the caller of stream 1 would lose its end.
  gate.release();
  ASSERT_TRUE(nextFrame(*r->peer));
  ASSERT_TRUE(nextOf(*r->peer, "res_end"));
  auto bye = nextOf(*r->peer, "bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(bye->json, "reason"), "drained");
  Error err = ended(*r);
  EXPECT_TRUE(err.is(errDrainedByServer())) << err.message();
  EXPECT_EQ(ui.count("state draining: server asked to finish in-flight requests"), 1u);
  EXPECT_FALSE(draining());
  EXPECT_EQ(inflight(), 0);
}

TEST_F(StreamsTest, AWriteThatTakesTooLongEndsTheSession) {
  FakeTunnelServer::Options options;
  options.readOnAccept = false;  // the frames pile up until writing stalls
  FakeTunnelServer stalled(options);
  LocalServer local(harlune::test::openai_spec({"m1"}));
  local.on_request([](const RecordedRequest&) {
    FakeReply reply;
    // One gibibyte is far more than the socket buffers take while the other side is not reading,
    // so a write is bound to stall.
    reply.generatedBytes = 1ull << 30;
    return reply;
  });
  discover({local.base_url()});
  client.timing.writeLimit = 300ms;
  auto r = start(stalled);
  ASSERT_TRUE(r->peer);
  ack(*r->peer);
  sendRequest(*r->peer, 1, "", "POST", "/v1/chat/completions", {"{}"});
  // The long wait leaves time to fill the buffers first; the write limit of 300 ms counts only
  // once a write makes no progress in time.
  Error err = ended(*r, 30s);
  EXPECT_TRUE(is_timeout(err)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("websocket write timed out"));
  EXPECT_EQ(inflight(), 0);
}

// Covers the rules for turning response headers into one value per name: names in lower case,
// several values joined with a comma and a space, cookies left out.
TEST(FlattenHeadersTest, LowerCaseOneValueNoCookies) {
  proxy::Headers in{
      {"Content-Type", {"application/json"}},
      {"Set-Cookie", {"a=1", "b=2"}},
      {"X-Multi", {"a", "b", "c"}},
      {"X-Empty", {}},
      {"X-Blank", {""}},
  };
  // X-Empty has no value at all and disappears, while X-Blank has one empty value and stays.
  std::map<std::string, std::string> want{
      {"content-type", "application/json"}, {"x-multi", "a, b, c"}, {"x-blank", ""}};
  EXPECT_EQ(flattenHeaders(in), want);
  // Two spellings of one name leave one of them.
  auto both = flattenHeaders({{"X-Id", {"1"}}, {"x-id", {"2"}}});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_TRUE(both["x-id"] == "1" || both["x-id"] == "2");
}

// Writes straight to the sink of a stream, without a request or a local server, to see how a large
// write is cut into frames.
TEST_F(StreamsTest, LargeWritesGoOutInFramesOfAtMost64KiB) {
  auto r = online();
  ASSERT_TRUE(r->peer);
  std::string body(150000, 'z');
  // Places a changing letter at each thousandth byte. Without these marks the frames would look
  // alike, and two of them could swap places unnoticed.
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i / 1000 % 26);
  auto written = loop.run([&]() -> asio::awaitable<Error> {
    sink out(r->s, 42, Context::root(loop.executor()));
    // If the empty write did send a frame, it would be the first one read below and fail the size
    // check.
    if (Error err = co_await out.Write("")) co_return err;  // nothing at all
    co_return co_await out.Write(body);
  }());
  // Two results in one: the value is missing if the coroutine did not finish, and the error inside
  // it is empty if both writes succeeded.
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  std::string got;
  // 150000 bytes make two full frames of 65536 and a rest of 18928.
  for (std::size_t size : {65536u, 65536u, 18928u}) {
    auto frame = nextFrame(*r->peer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->id, 42u);
    EXPECT_EQ(frame->kind, protocol::KindResponseBody);
    EXPECT_EQ(frame->payload.size(), size);
    got += frame->payload;
  }
  EXPECT_EQ(got, body);
}

}  // namespace
}  // namespace harlune::tunnel::testing
