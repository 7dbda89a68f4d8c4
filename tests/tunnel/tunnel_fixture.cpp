/*
 * Runs a tunnel client on a loop thread while the test thread plays the server's side of the
 * connection. The test thread hands work to the loop through loop.call and gets a session's
 * outcome back through a shared future, so contexts, sessions and most client state are touched on
 * the loop only. Messages from the client are read by next, which nextWhere builds on to skip
 * background traffic, and nextOf and nextFrame narrow that further. A usual test calls discover if
 * it needs model servers, then start, then handshake, and the destructor ends whatever is still
 * running.
 */
#include "tunnel_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json.hpp"
#include "metrics/collector.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_server.hpp"

namespace harlune::tunnel::testing {

// A binary message and a text without a string "type" both give "", so neither can match a named
// type in nextOf.
std::string Sent::type() const {
  if (binary) return "";
  const bj::value* t = json.if_contains("type");
  return t && t->is_string() ? std::string(t->as_string()) : "";
}

std::string str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// A double is cut toward zero, so 2.9 gives 2. A result of 0 can therefore mean a real zero, an
// absent key or a value that is not a number.
std::int64_t num(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return 0;
}

std::string msg(std::string_view type, bj::object members) {
  bj::object out;
  out["type"] = type;
  // Members are copied in after the type, so a member that is itself called "type" replaces the
  // argument.
  for (auto& [key, value] : members) out[key] = value;
  return json::write(out);
}

std::string bodyFrame(std::uint32_t id, std::string_view payload) {
  return protocol::EncodeFrame(id, protocol::KindRequestBody, payload);
}

TunnelTest::TunnelTest() {
  client.Cfg.MachineID = "m-1";
  client.Cfg.Name = "box";
  // start() does not read this address; it takes its URL from the fake server passed to it.
  client.Cfg.Server = "http://127.0.0.1:" + std::to_string(server.port());
  client.Cfg.AppURL = "https://app.example";
  client.Version = "1.2.3";
  client.UI = &ui;
  // No GPU tool can be found: hello and metrics never start a program.
  client.Metrics = metrics::NewCollector();
  client.Metrics->tools.env = [](std::string_view) { return std::string(); };
  // Every timer is either shrunk or pushed out of the way; tests that need
  // one set it themselves.
  client.timing.handshake = 5s;
  client.timing.ackTimeout = 1h;
  client.timing.heartbeat = std::chrono::hours(1);
  client.timing.metrics = std::chrono::hours(1);
  client.timing.pongWait = 5s;
  client.timing.drainPoll = 5ms;
  client.timing.closeLimit = 2s;
  client.timing.writeLimit = 10s;
  loop.call([this] { client.defaults(loop.executor()); });
}

TunnelTest::~TunnelTest() {
  // Sessions use the client by reference, so each run has to end before the loop stops and the
  // fixture's members are destroyed. Runs whose result is already set are skipped.
  for (auto& r : runs) {
    if (r->result.wait_for(0s) == std::future_status::ready) continue;
    stopRun(*r);
    if (r->result.wait_for(harlune::test::kFakeWait) != std::future_status::ready) {
      ADD_FAILURE() << "a session did not end after its run was cancelled";
    }
  }
  loop.stop();
}

namespace {

// Method and whole target must match: a POST to /api/tags is not a probe, so it is recorded and
// goes to the test's handler.
bool isProbe(const harlune::test::RecordedRequest& request) {
  if (request.method != "GET") return false;
  for (std::string_view path : {"/api/tags", "/api/version", "/api/ps", "/v1/models", "/v1beta/models"}) {
    if (request.target == path) return true;
  }
  return false;
}

}  // namespace

// The reply function holds its own reference to the state rather than to this object, and state is
// declared before http so that it exists when the function captures it.
LocalServer::LocalServer(harlune::test::ModelServerSpec spec)
    : state(std::make_shared<State>()), http([s = state](const harlune::test::RecordedRequest& request) {
        // The lock stays held while the test's handler runs, so a handler must not call on_request
        // or served on the same server: it would wait for itself.
        std::lock_guard lock(s->mu);
        if (isProbe(request)) return harlune::test::model_server_reply(s->spec, request);
        s->served.push_back(request);
        if (s->handler) return s->handler(request);
        return harlune::test::FakeReply::json(200, "{}");
      }) {
  state->spec = std::move(spec);
}

void LocalServer::on_request(harlune::test::FakeHandler handler) {
  std::lock_guard lock(state->mu);
  state->handler = std::move(handler);
}

std::vector<harlune::test::RecordedRequest> LocalServer::served() const {
  std::lock_guard lock(state->mu);
  return state->served;
}

std::shared_ptr<RunningSession> TunnelTest::start(std::optional<std::chrono::system_clock::time_point> deadline) {
  return start(server, deadline);
}

std::shared_ptr<RunningSession> TunnelTest::start(FakeTunnelServer& on,
                                                  std::optional<std::chrono::system_clock::time_point> deadline) {
  auto r = std::make_shared<RunningSession>();
  r->ended = std::make_shared<std::promise<Error>>();
  r->result = r->ended->get_future().share();
  // Registered before the launch, so the destructor also stops a run whose test gave up early.
  runs.push_back(r);
  std::string url = on.ws_url(protocol::tunnel_server::kConnectPath);
  loop.call([&] {
    r->parent = Context::root(loop.executor());
    // Captured by value because the coroutine outlives this call. flowWindow is copied here too,
    // so changing it later affects only sessions started afterwards.
    asio::co_spawn(loop.io(), [this, r, url, deadline, window = flowWindow]() -> asio::awaitable<void> {
      net::WebSocketOptions options = sessionSocketOptions(client);
      auto ws = co_await net::WebSocket::connect(*r->parent, url, std::move(options));
      if (!ws) {
        // On a failed connect the result carries the connect error, s stays null and accepted
        // stays false.
        r->ended->set_value(ws.error());
        co_return;
      }
      r->s = newSession(client, std::move(*ws), loop.executor());
      r->s->deadline = deadline;
      r->s->flowWindow = window;
      Error err = co_await r->s->run(*r->parent);
      // Written before the promise is set, so a thread that has seen the result ready can read it
      // without a lock.
      r->accepted = r->s->accepted();
      r->ended->set_value(err);
    }, asio::detached);
  });
  r->peer = on.wait_peer();
  EXPECT_TRUE(r->peer) << "the client did not connect";
  return r;
}

// The future is shared, so this can be called again for the same run and gives the same error.
Error TunnelTest::ended(RunningSession& r, std::chrono::milliseconds limit) {
  if (r.result.wait_for(limit) != std::future_status::ready) return Error::make("the session did not end in time");
  return r.result.get();
}

bool TunnelTest::stillRunning(RunningSession& r, std::chrono::milliseconds wait) {
  return r.result.wait_for(wait) != std::future_status::ready;
}

void TunnelTest::stopRun(RunningSession& r) {
  loop.call([&] { r.parent->cancel(); });
}

// Text that is not a JSON object fails the test but is still returned, with json left empty.
std::optional<Sent> TunnelTest::next(Peer& peer, std::chrono::milliseconds limit) {
  auto got = peer.receive(limit);
  if (!got) return std::nullopt;
  Sent out{got->binary, std::move(got->data), {}};
  if (!out.binary) {
    auto parsed = json::parse(out.data);
    EXPECT_TRUE(parsed && parsed->is_object()) << "not a JSON object: " << out.data;
    if (parsed && parsed->is_object()) out.json = parsed->as_object();
  }
  return out;
}

std::optional<Sent> TunnelTest::nextWhere(Peer& peer, const std::function<bool(const Sent&)>& wanted,
                                          std::string_view what, std::chrono::milliseconds limit) {
  // The limit covers the whole search, not each message: with 1000 ms, a metrics message arriving
  // after 300 ms leaves 700 ms for the rest.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto got = next(peer, left);
    if (!got) break;
    // Tested before the skip list, so a caller can still wait for "metrics", "providers" or "pong"
    // itself. Messages passed over are consumed and cannot be read again.
    if (wanted(*got)) return got;
    std::string seen = got->type();
    if (seen == "metrics" || seen == "providers" || seen == "pong") continue;
    ADD_FAILURE() << "waiting for " << what << ", the client sent " << (got->binary ? "a binary frame" : got->data);
    return std::nullopt;
  }
  ADD_FAILURE() << "the client sent no " << what << " within " << limit.count() << " ms";
  return std::nullopt;
}

std::optional<Sent> TunnelTest::nextOf(Peer& peer, std::string_view type, std::chrono::milliseconds limit) {
  return nextWhere(peer, [&](const Sent& m) { return m.type() == type; }, "\"" + std::string(type) + "\"", limit);
}

std::optional<TunnelTest::FrameSent> TunnelTest::nextFrame(Peer& peer, std::chrono::milliseconds limit) {
  auto got = nextWhere(peer, [](const Sent& m) { return m.binary; }, "a frame", limit);
  if (!got) return std::nullopt;
  auto frame = protocol::DecodeFrame(got->data);
  EXPECT_TRUE(frame) << "a binary message shorter than a frame header";
  if (!frame) return std::nullopt;
  return FrameSent{frame->StreamID, frame->Kind, std::string(frame->Payload)};
}

void TunnelTest::ack(Peer& peer, bj::object members) { peer.send_text(msg("hello_ack", std::move(members))); }

void TunnelTest::handshake(Peer& peer, bj::object ackMembers) {
  auto hello = next(peer);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type(), "hello");
  // Counted before the ack goes out, since the client may report at once. With one "online" line
  // from an earlier session, the wait is for the second.
  const auto before = ui.count("online");
  ack(peer, std::move(ackMembers));
  ASSERT_TRUE(ui.wait_line("online", before + 1));
}

void TunnelTest::discover(const std::vector<std::string>& baseURLs) {
  loop.call([&] {
    // The client's raw pointer is cleared before the old manager is destroyed, and both happen in
    // one call on the loop, so no other loop work sees it dangling.
    client.Discovery = nullptr;
    manager.reset();
    discovery::Options options;
    options.Manual = baseURLs;
    options.NoDiscover = true;
    manager = discovery::NewManager(loop.executor(), std::move(options));
    client.Discovery = manager.get();
    client.defaults(loop.executor());  // wires the collector's loaded-models callback
  });
  Context ctx = loop.call([&] { return Context::root(loop.executor()); });
  auto scanned = loop.run(manager->Scan(ctx));
  ASSERT_TRUE(scanned);
  auto found = loop.call([&] { return manager->Providers()->size(); });
  ASSERT_EQ(found, baseURLs.size()) << "discovery did not find every fake model server";
}

// The URL is compared as an exact string, so a trailing slash is enough to miss; a miss fails the
// test and returns "".
std::string TunnelTest::providerFor(const std::string& baseURL) {
  return loop.call([&] {
    for (const auto& p : *manager->Providers()) {
      if (p.BaseURL == baseURL) return p.ID;
    }
    ADD_FAILURE() << "no provider at " << baseURL;
    return std::string();
  });
}

std::int32_t TunnelTest::inflight() {
  return loop.call([&] { return client.inflight; });
}

bool TunnelTest::draining() {
  return loop.call([&] { return client.draining; });
}

}  // namespace harlune::tunnel::testing
