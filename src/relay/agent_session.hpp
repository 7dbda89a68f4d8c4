// One agent's WebSocket connection, from the relay's side: the hello and
// its hello_ack, heartbeat pings and the drop of a silent agent, the
// providers and metrics it reports (into the routing table), and the
// streams of public requests it serves. Its reader never waits on a stream:
// answers go into each stream's bounded queue, and a stream whose caller is
// too slow is cancelled instead of slowing the others. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"
#include "relay/anon_sessions.hpp"
#include "relay/log_text.hpp"
#include "relay/relay_stream.hpp"
#include "relay/routing.hpp"

namespace harlune::relay {

class Console;

// Who the agent is, as the handshake established it.
struct AgentInfo {
  std::string AgentID;  // unique on this relay for its lifetime
  std::string Target;   // "e/<slug>" or "a/<session id>"
  std::string Scope;    // "w/<workspace id>" or the anonymous target
  std::string MachineID;
  std::string MachineName;  // from the header; replaced by the hello's when given; cut and escaped (AgentText)
  std::string CLIVersion;
  std::string Address;
  std::string PublicURL;
  // The end of an anonymous session; unset for endpoints.
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
};

// Error kind of a message that waited too long for its turn on the
// connection: the stream fails, the connection goes on.
struct QueueWaitKind {};

struct SessionSettings {
  int MaxStreams = 64;
  std::int64_t MaxBodyBytes = 64ll << 20;
  std::chrono::milliseconds Heartbeat{15'000};
  std::chrono::milliseconds MetricsInterval{3'000};
  std::chrono::milliseconds HelloTimeout{15'000};
  std::uint64_t StreamBufferBytes = 4u << 20;
  // Set when the agent and the relay agreed on flow control: each stream's
  // window.
  std::optional<std::uint64_t> FlowWindow;
  // How long one message may wait in the connection's queue behind other
  // streams' frames before its own stream gives up on it.
  std::chrono::milliseconds QueueWait{30'000};
  WallClock Now;
};

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  // Called once a good hello arrived, before it is answered: puts the
  // session into the routing table, or refuses it (an error of kind
  // CloseKind: the connection is closed with that code and reason). It may
  // wait (a fleet's shared store); `ctx` is the session's.
  using ReadyFn = std::function<asio::awaitable<Error>(Context, AgentSession&)>;

  AgentSession(asio::any_io_executor executor, std::unique_ptr<net::WebSocket> ws, AgentInfo info,
               SessionSettings settings, RoutingTable& table, Console& console, ReadyFn ready);

  // Serves the connection until it ends or `ctx` ends. Every stream still
  // open is then marked gone, so its caller learns of it.
  asio::awaitable<void> Run(Context ctx);

  const AgentInfo& Info() const { return info_; }
  bool Ready() const { return ready_; }
  bool Ended() const { return ended_; }
  // The close code the connection ended with, whichever side sent it first;
  // 0 when it ended without a close frame.
  int CloseCode() const { return closeCode_; }

  // Opens a stream for a public request: registers it and sends req_start.
  // The request's StreamID is chosen here.
  asio::awaitable<Result<std::shared_ptr<RelayStream>>> Open(Context ctx, protocol::ReqStart request);
  // Sends a request-body frame (built with EncodeFrame) or req_end. A
  // message that waits in the queue longer than the queue wait fails with
  // an error of kind QueueWaitKind and leaves the connection up.
  asio::awaitable<Error> SendFrame(Context ctx, std::string frame);
  asio::awaitable<Error> EndBody(Context ctx, std::uint32_t id);
  // Gives a flow-controlled stream `bytes` more credit.
  void Grant(const std::shared_ptr<RelayStream>& stream, std::uint64_t bytes);
  // Stops a stream: sends cancel unless the agent already ended it.
  void Cancel(const std::shared_ptr<RelayStream>& stream);
  // The caller is done with a stream Open gave it: its place among the
  // machine's streams is free again. A stream whose answer has ended still
  // holds its place while its caller drains what is queued, so one agent's
  // queued answers stay within its stream limit times the buffer.
  void Release(const std::shared_ptr<RelayStream>& stream);

  // Asks the agent to finish its requests and reconnect.
  void Drain();
  // Closes the connection with a close frame (the agent then stops or
  // reconnects by the code).
  void Close(int code, std::string reason);

 private:
  // Writes one message for `ctx`, bounded by the queue wait while it waits
  // behind other messages.
  asio::awaitable<Error> send(Context ctx, std::string text, bool binary = false);
  // Writes one of the relay's own messages (acks, pings, cancels, credit),
  // bounded only by `ctx` and the connection's write limit.
  asio::awaitable<Error> write(Context ctx, std::string text, net::Priority priority = net::Priority::Normal);
  // Sends in the background, for messages nobody waits on.
  void post(std::string text, net::Priority priority = net::Priority::Normal);
  asio::awaitable<Error> awaitHello(Context ctx);
  // The close handshake with `code`, waited for (bounded).
  asio::awaitable<void> closeWith(int code, std::string reason);
  void onText(std::string& text);
  void onBinary(std::string& message);
  void finish(std::uint32_t id);
  asio::awaitable<void> heartbeat(Context ctx);
  asio::awaitable<void> expireAtCutoff(Context ctx);

  std::unique_ptr<net::WebSocket> ws_;
  AgentInfo info_;
  SessionSettings settings_;
  RoutingTable& table_;
  Console& console_;
  ReadyFn readyFn_;
  Context ctx_;  // the session's own; set by Run

  std::map<std::uint32_t, std::shared_ptr<RelayStream>> streams_;  // those the agent still answers
  std::size_t open_ = 0;  // streams given out by Open and not yet released
  std::uint32_t nextID_ = 1;
  bool ready_ = false;
  bool ended_ = false;
  bool byeReceived_ = false;
  std::chrono::steady_clock::time_point lastHeard_;
  std::string endReason_;
  int closeCode_ = 0;
  WarningLimit warnings_;  // the agent's error messages that reach the log
};

}  // namespace harlune::relay
