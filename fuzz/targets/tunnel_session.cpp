// The tunnel server as the agent's session hears it: text messages and
// binary frames chosen by the fuzzer, sent to a running session over an
// in-process connection, while everything the session sends back is read.
// The input is a list of messages, each "<kind><length: 2 bytes><bytes>"
// (kind bit 0 set: a binary message).
//
// The session never crashes; every message it sends about a stream names a
// stream the server opened with req_start; when it ends no stream is left
// counted as in flight.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <set>
#include <sstream>

#include "base/event.hpp"
#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "metrics/collector.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "tunnel/client.hpp"
#include "tunnel/session.hpp"
#include "ui/ui.hpp"

using namespace harlune;
using namespace std::chrono_literals;

namespace {

struct Exchange {
  std::set<std::uint32_t> opened;  // streams the server started
  std::string failure;             // the first broken promise
};

// The stream a message from the session is about; 0 for none.
std::uint32_t streamOf(const net::WsMessage& message) {
  if (message.binary) {
    auto frame = protocol::DecodeFrame(message.data);
    return frame ? frame->StreamID : 0;
  }
  auto parsed = json::parse(message.data);
  if (!parsed || !parsed->is_object()) return 0;
  const auto* id = json::find(parsed->get_object(), "streamId");
  return id && id->is_int64() ? static_cast<std::uint32_t>(id->get_int64()) : 0;
}

// Reads what the session sends until the connection ends.
asio::awaitable<void> readReplies(net::WebSocket& server, Context ctx, std::shared_ptr<Exchange> ex,
                                  std::shared_ptr<Event> done) {
  for (;;) {
    auto message = co_await server.read(ctx);
    if (!message) break;
    std::uint32_t id = streamOf(*message);
    if (id != 0 && !ex->opened.contains(id) && ex->failure.empty()) {
      ex->failure = "answered stream " + std::to_string(id) + " it was never given: " + message->data;
    }
  }
  done->set();
}

asio::awaitable<void> drive(tunnel::Client& client, std::string_view input, std::shared_ptr<Exchange> ex) {
  auto executor = co_await asio::this_coro::executor;
  Context root = Context::root(executor);
  // Every wait is bounded: a session that stops answering is a finding of
  // libFuzzer's own time limit, not a hang of the whole run.
  Context limit = root.with_timeout(5s);
  net::WebSocketOptions sessionSide = tunnel::sessionSocketOptions(client);
  net::WebSocketOptions serverSide;
  auto pair = co_await net::WebSocket::pair(limit, sessionSide, serverSide);
  if (!pair) {
    ex->failure = "no connection: " + pair.error().message();
    co_return;
  }
  std::shared_ptr<net::WebSocket> server = std::move(pair->server);
  auto session = tunnel::newSession(client, std::move(pair->client), executor);

  auto ended = std::make_shared<Event>(executor);
  asio::co_spawn(
      executor,
      [session, root, ended]() -> asio::awaitable<void> {
        co_await session->run(root.child());
        ended->set();
      },
      asio::detached);

  // The hello comes first; then the server's messages go out while the
  // session's answers are read.
  auto hello = co_await server->read(limit);
  if (!hello) {
    ex->failure = "no hello: " + hello.error().message();
  } else {
    auto repliesDone = std::make_shared<Event>(executor);
    asio::co_spawn(executor, readReplies(*server, limit, ex, repliesDone), asio::detached);
    fuzz::Reader in{input};
    while (!in.rest.empty()) {
      const bool binary = (in.byte() & 1) != 0;
      std::string message(in.sized());
      if (!binary) {
        auto type = protocol::PeekType(message);
        if (type && *type == protocol::kTypeReqStart) {
          if (auto start = protocol::Decode<protocol::ReqStart>(message)) ex->opened.insert(start->StreamID);
        }
      }
      Error err;
      if (binary) {
        err = co_await server->write_binary(limit, std::move(message));
      } else {
        err = co_await server->write_text(limit, std::move(message));
      }
      if (err) break;  // the session ended the connection (bye, expire, a broken message)
    }
    co_await server->close(limit, net::kCloseNormal, "done");
    co_await repliesDone->wait(root);
  }
  server->close_now();
  co_await ended->wait(root);
  root.cancel();  // stops the time limit's timer, so the loop runs out
}

}  // namespace

FUZZ_TARGET(tunnel_session) {
  asio::io_context io;
  std::ostringstream console;
  auto ui = ui::New(console, false, false, true);
  tunnel::Client client;
  client.UI = ui.get();
  client.Cfg.Token = "fuzz-token";
  client.Version = "0.0.0";
  client.Metrics = metrics::NewCollector();
  client.Metrics->tools.env = [](std::string_view) { return std::string(); };  // no GPU tools
  client.hw = protocol::Hardware{};
  client.defaults(io.get_executor());

  auto ex = std::make_shared<Exchange>();
  asio::co_spawn(io, drive(client, input, ex), asio::detached);
  io.run();
  FUZZ_CHECK(ex->failure.empty(), ex->failure);
  FUZZ_CHECK(client.inflight == 0, "streams left in flight: " + std::to_string(client.inflight));
}
