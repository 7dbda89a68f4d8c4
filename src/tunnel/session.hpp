// One WebSocket connection of the tunnel client: hello and its
// acknowledgement, heartbeats, metrics and provider reports, the server's
// messages, the relayed request streams, drains and the clean goodbye.
//
// Everything here runs on the client's event loop. The session is the only
// writer of its connection (net::WebSocket sends queued messages one at a
// time, whole), and its stream table is touched only from the loop, so
// neither needs a lock. run() returns only after every task it started has
// finished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/wait_group.hpp"
#include "net/websocket.hpp"
#include "protocol/flow_control.hpp"
#include "protocol/messages.hpp"
#include "proxy/proxy.hpp"
#include "tunnel/body_queue.hpp"
#include "tunnel/client.hpp"

namespace harlune::tunnel {

// The answer's send window of a stream on a connection with flow control:
// what the server still has room for, and a wake-up when it gives more.
struct streamCredit {
  streamCredit(std::uint64_t window, asio::any_io_executor executor) : window(window), changed(std::move(executor)) {}
  protocol::SendWindow window;
  Notifier changed;
};

// One relayed request, from its admission until its task ends.
struct stream {
  std::uint32_t id = 0;
  Context ctx;  // a child of the session context; cancelling it stops the request
  std::shared_ptr<bodyQueue> body;
  std::shared_ptr<streamCredit> credit;  // null without flow control

  void cancel() const { ctx.cancel(); }
  // The request body is complete (req_end); later calls do nothing.
  void closeBody() const { body->close(); }
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(Client& client, std::unique_ptr<net::WebSocket> connection, asio::any_io_executor executor);
  ~session();

  // Runs the session until it ends and returns why; never returns success.
  // `parent` is the run's context: when it ends the session says goodbye.
  asio::awaitable<Error> run(Context parent);

  // Cut-off of an anonymous session; unset for none. Set before run.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Each stream's answer window, when the server took up flow control at
  // the handshake; unset for none. Set before run.
  std::optional<std::uint64_t> flowWindow;

  // What the session has reached, for the connect loop.
  bool accepted() const { return acked; }

  // Called by the reader for each req_start and each binary message.
  asio::awaitable<void> startStream(protocol::ReqStart request);
  asio::awaitable<void> onBinary(std::string message);

 private:
  friend class sink;

  asio::awaitable<Error> readLoop();
  asio::awaitable<Error> onControl(std::string_view type, std::string_view message);
  asio::awaitable<void> onAck(const protocol::HelloAck& ack);

  asio::awaitable<void> watchdog();
  asio::awaitable<void> heartbeatLoop();
  asio::awaitable<void> metricsLoop();
  asio::awaitable<void> providersLoop();
  asio::awaitable<void> watchParent(Context parent);
  void beginDrain();
  asio::awaitable<void> drainTask();
  asio::awaitable<void> shutdown();

  // Streams.
  asio::awaitable<void> streamTask(std::shared_ptr<stream> st, protocol::ReqStart request);
  std::shared_ptr<stream> getStream(std::uint32_t id) const;
  void cancelAllStreams();

  // Starts `task` on the loop, counted in `group` until it returns.
  void spawn(WaitGroup& group, asio::awaitable<void> task);

  // Ends the session with `err` and drops the connection at once.
  void fail(Error err);
  // Writes one message under `opCtx` (the session context or a stream's),
  // within the write limit. A failure ends the session, unless it only
  // means that `opCtx` itself ended while the session goes on. An urgent
  // message goes ahead of the streams' frames waiting.
  asio::awaitable<Error> write(Context opCtx, bool binary, std::string bytes,
                               net::Priority priority = net::Priority::Normal);
  // The same for one binary frame: its header and its payload, written
  // from the caller's memory (see net::WebSocket::write_binary_parts).
  asio::awaitable<Error> writeFrame(Context opCtx, std::string_view header, std::string_view payload);
  // What a write that ended with `err` returns; ends the session when the
  // connection failed.
  Error afterWrite(const Context& opCtx, Error err);
  template <class Message>
  asio::awaitable<Error> sendJSON(Context opCtx, const Message& message, net::Priority priority = net::Priority::Normal) {
    return write(std::move(opCtx), false, protocol::Encode(message), priority);
  }
  asio::awaitable<Error> sendError(Context opCtx, std::uint32_t id, std::string_view code, std::string message);

  // The write limit. Each write in progress is linked here, oldest first,
  // from its call until it returns; one timer, armed for the oldest write's
  // limit, checks them. A timer per message would be armed and cancelled
  // for every event of a token stream.
  struct pendingWrite;
  void watchWrites();

  Client& c;
  std::unique_ptr<net::WebSocket> conn;
  asio::any_io_executor executor;
  Context ctx;  // the session context; ended with a cause by fail() or the first stop
  std::map<std::uint32_t, std::shared_ptr<stream>> streams;
  WaitGroup wg;     // stream tasks
  WaitGroup loops;  // heartbeat, watchdog, providers, metrics, and the parent watcher and drain task
  std::chrono::milliseconds ackTimeout;
  bool acked = false;
  std::int64_t hbInterval;       // milliseconds
  std::int64_t metricsInterval;  // milliseconds
  std::int32_t maxStreams;
  // The write limit's state (see watchWrites).
  pendingWrite* oldestWrite = nullptr;
  pendingWrite* newestWrite = nullptr;
  asio::steady_timer writeWatch;
  bool writeWatchArmed = false;
  Error writeTimedOut;  // set when a write passed the limit and ended the session
};

// The proxy's receiver for one stream: the response head as res_start, the
// body as binary frames, the end as res_end, a failure as an error message.
class sink final : public proxy::Sink {
 public:
  // `credit`: the stream's send window; null without flow control.
  sink(std::shared_ptr<session> s, std::uint32_t id, Context streamCtx, std::shared_ptr<streamCredit> credit = nullptr);

  asio::awaitable<Error> Start(int status, const proxy::Headers& headers) override;
  asio::awaitable<Error> Write(std::string_view bytes) override;
  asio::awaitable<Error> End() override;
  asio::awaitable<void> Fail(std::string code, std::string message) override;

  // A response head went out and its end did not.
  bool unfinished() const { return started && !ended; }

 private:
  std::shared_ptr<session> s;
  std::uint32_t id;
  Context ctx;
  std::shared_ptr<streamCredit> credit;
  bool started = false;
  bool ended = false;
};

// A session on `connection` (open, on the loop of `executor`) for `client`,
// whose defaults() must have run.
std::shared_ptr<session> newSession(Client& client, std::unique_ptr<net::WebSocket> connection,
                                    asio::any_io_executor executor);

// The connection settings a session relies on: the handshake and write
// limits of the client's timing, the largest incoming message, the extra
// trusted certificates of the client's HTTP client, and the offer of flow
// control.
net::WebSocketOptions sessionSocketOptions(const Client& c);
// The answer window the server's 101 granted, when it took up flow control.
std::optional<std::uint64_t> grantedFlowWindow(const net::WebSocket& connection);

// Response headers as res_start carries them: names in lower case, one
// value per name (several joined with ", "), no set-cookie, no empty names.
std::map<std::string, std::string> flattenHeaders(const proxy::Headers& headers);

}  // namespace harlune::tunnel
