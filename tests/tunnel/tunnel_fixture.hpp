// The fixture of the session and stream tests: a tunnel client on a loop
// thread of its own, connected to the fake tunnel server, whose messages the
// test thread reads and answers; fake model servers found by a real
// discovery scan; a console that records every report. Every wait is
// bounded, and the client's timers are shrunk.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/manager.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_servers.hpp"
#include "support/fake_tunnel_server.hpp"
#include "support/loop_thread.hpp"
#include "support/recording_ui.hpp"
#include "tunnel/client.hpp"
#include "tunnel/session.hpp"

namespace harlune::tunnel::testing {

namespace bj = boost::json;
using namespace std::chrono_literals;
using harlune::test::FakeTunnelServer;
using Peer = FakeTunnelServer::Peer;

// A local model server: answers discovery's probes as `spec` says and
// every other request with the reply the test chose.
class LocalServer {
 public:
  explicit LocalServer(harlune::test::ModelServerSpec spec);
  void on_request(harlune::test::FakeHandler handler);
  // The requests that were not discovery probes, in order.
  std::vector<harlune::test::RecordedRequest> served() const;
  std::string base_url() const { return http.base_url(); }

 private:
  struct State {
    mutable std::mutex mu;
    harlune::test::ModelServerSpec spec;
    harlune::test::FakeHandler handler;
    std::vector<harlune::test::RecordedRequest> served;
  };
  std::shared_ptr<State> state;

 public:
  harlune::test::FakeHttpServer http;
};

// One session run by the fixture.
struct RunningSession {
  std::shared_ptr<Peer> peer;                  // the server's side of the connection
  std::shared_ptr<std::promise<Error>> ended;  // set when run() returned
  std::shared_future<Error> result;
  std::optional<Context> parent;               // the run's context; loop thread only
  std::shared_ptr<session> s;                  // loop thread only
  bool accepted = false;                       // read after `result` is ready
};

// A message the client sent, parsed.
struct Sent {
  bool binary = false;
  std::string data;
  bj::object json;  // text messages
  std::string type() const;
};

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest();
  ~TunnelTest() override;

  // Connects to the fake server and runs a session on the connection.
  // `deadline` is the anonymous cut-off. The peer is null when no
  // connection came up (the test has failed then).
  std::shared_ptr<RunningSession> start(std::optional<std::chrono::system_clock::time_point> deadline = {});
  std::shared_ptr<RunningSession> start(FakeTunnelServer& on,
                                        std::optional<std::chrono::system_clock::time_point> deadline = {});
  // The session's error once run() returned; a made-up error after `limit`.
  Error ended(RunningSession& r, std::chrono::milliseconds limit = harlune::test::kFakeWait);
  // True when run() has not returned within `wait`.
  bool stillRunning(RunningSession& r, std::chrono::milliseconds wait);
  // Cancels the run's context: the user stopped the agent.
  void stopRun(RunningSession& r);

  // The next message of the client; nullopt after `limit`.
  std::optional<Sent> next(Peer& peer, std::chrono::milliseconds limit = harlune::test::kFakeWait);
  // The next message for which `wanted` holds, skipping metrics, providers
  // and pong messages (and failing on anything else); `what` names it.
  std::optional<Sent> nextWhere(Peer& peer, const std::function<bool(const Sent&)>& wanted, std::string_view what,
                                std::chrono::milliseconds limit);
  // The next text message of type `type`, skipping metrics, providers and
  // pong messages on the way (and failing on anything else).
  std::optional<Sent> nextOf(Peer& peer, std::string_view type,
                             std::chrono::milliseconds limit = harlune::test::kFakeWait);
  // The next binary frame of the client, skipping metrics, providers and
  // pong messages (and failing on any other text message).
  struct FrameSent {
    std::uint32_t id = 0;
    std::uint8_t kind = 0;
    std::string payload;
  };
  std::optional<FrameSent> nextFrame(Peer& peer, std::chrono::milliseconds limit = harlune::test::kFakeWait);
  // Sends hello_ack with these members added.
  void ack(Peer& peer, bj::object members = {});
  // Reads hello, then acknowledges it.
  void handshake(Peer& peer, bj::object ackMembers = {});

  // Discovery over `baseURLs` (given by the user, nothing else probed),
  // scanned once; the client uses it.
  void discover(const std::vector<std::string>& baseURLs);

  // The id discovery gave the server at `baseURL`.
  std::string providerFor(const std::string& baseURL);

  // Client state, read on the loop.
  std::int32_t inflight();
  bool draining();

  // The answer window of every session start() runs, as if the server had
  // taken up flow control at the handshake; unset: none.
  std::optional<std::uint64_t> flowWindow;

  harlune::test::RecordingUI ui;
  FakeTunnelServer server;
  harlune::test::LoopThread loop;
  std::unique_ptr<discovery::Manager> manager;
  Client client;
  std::vector<std::shared_ptr<RunningSession>> runs;
};

// Members of a received message: the text ("" when absent or not text),
// the integer (0 when absent or not a number).
std::string str(const bj::object& o, std::string_view key);
std::int64_t num(const bj::object& o, std::string_view key);

// A text message for the peer to send.
std::string msg(std::string_view type, bj::object members = {});
// A request-body frame.
std::string bodyFrame(std::uint32_t id, std::string_view payload);

}  // namespace harlune::tunnel::testing
