// Light agents for the benchmarks that need thousands of machines: each is
// one WebSocket to a relay from this process, all of them on one event
// loop, speaking just enough of the tunnel protocol to be routed to. An
// agent connects with a workspace's agent token and an endpoint, says
// hello, announces one provider with one model, answers the relay's pings,
// and answers every request, once its body has arrived, with the same small
// JSON body (res_start, one body frame, res_end). It holds nothing per
// request, so what it costs is what a connection costs.
//
//   bench::LightAgents crowd(loop.executor(), {"bench-model", answer});
//   auto connected = co_await crowd.connectAll(ctx, specs, 64);
//   ...
//   co_await crowd.stopAll(ctx);  // before the crowd is destroyed
//
// Loop-thread only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/wait_group.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/tunnel_server.hpp"

namespace harlune::bench {

// The version light agents announce: one the relay accepts as current.
inline constexpr std::string_view kLightAgentVersion = "0.3.0";
// Time for the WebSocket handshake, and then for the hello_ack, which in a
// fleet waits for the node's admission through Redis.
inline constexpr std::chrono::seconds kLightHandshake{20};
inline constexpr std::chrono::seconds kLightAckWait{30};
// A refused or failed connection is tried again this many times in all,
// after this pause: a node may still be finding its Redis when the first
// agents arrive.
inline constexpr int kLightAttempts = 5;
inline constexpr std::chrono::milliseconds kLightRetryPause{200};

// Where one light agent connects and as what.
struct LightAgentSpec {
  std::uint16_t port = 0;  // the relay's public listener on 127.0.0.1
  std::string token;       // an agent token of the workspace
  std::string endpoint;    // the slug of the endpoint it serves (x-endpoint)
  std::string machineID;   // also its machine name
};

// What every light agent of a crowd offers and answers with.
struct LightService {
  std::string model;   // announced by a provider speaking the OpenAI dialect
  std::string answer;  // the body of every answer, application/json
};

class LightAgent : public std::enable_shared_from_this<LightAgent> {
 public:
  // Connects as `spec` says, says hello, waits for the hello_ack and
  // announces `service`'s provider. The handshake's steps run under `ctx`;
  // the connection then lives under `life` (serve). Errors name the step.
  // `service` must outlive the agent.
  static asio::awaitable<Result<std::shared_ptr<LightAgent>>> connect(Context ctx, Context life,
                                                                      const LightAgentSpec& spec,
                                                                      const LightService& service) {
    namespace ts = protocol::tunnel_server;
    net::WebSocketOptions options;
    options.headers = {{std::string(ts::kHeaderToken), spec.token},
                       {std::string(ts::kHeaderEndpoint), spec.endpoint},
                       {std::string(ts::kHeaderMachineID), spec.machineID},
                       {std::string(ts::kHeaderMachineName), spec.machineID},
                       {std::string(ts::kHeaderCLIVersion), std::string(kLightAgentVersion)},
                       {std::string(ts::kHeaderUserAgent),
                        std::string(ts::kUserAgentPrefix) + std::string(kLightAgentVersion)}};
    options.handshakeTimeout = kLightHandshake;
    options.maxMessageSize = protocol::kMaxMessageBytes;
    const std::string url = "ws://127.0.0.1:" + std::to_string(spec.port) + std::string(ts::kConnectPath);
    auto ws = co_await net::WebSocket::connect(ctx, url, std::move(options));
    if (!ws) co_return fail(wrap(ws.error(), "connect " + spec.machineID));
    auto agent = std::shared_ptr<LightAgent>(new LightAgent(life.child(), std::move(*ws), service));

    protocol::Hello hello;
    hello.MachineID = spec.machineID;
    hello.MachineName = spec.machineID;
    hello.CLIVersion = std::string(kLightAgentVersion);
    hello.OS = "linux";
    hello.Arch = "amd64";
    if (Error err = co_await agent->ws_->write_text(ctx, protocol::Encode(hello))) {
      co_return fail(wrap(err, "hello of " + spec.machineID));
    }
    Context ackWait = ctx.with_timeout(kLightAckWait);
    auto first = co_await agent->ws_->read(ackWait);
    if (!first) co_return fail(wrap(first.error(), "hello_ack for " + spec.machineID));
    auto ack = protocol::Decode<protocol::HelloAck>(first->data);
    if (!ack || ack->Type != protocol::kTypeHelloAck) {
      co_return fail(Error::make("no hello_ack for " + spec.machineID + ": " + first->data.substr(0, 200)));
    }

    protocol::Provider provider;
    provider.ProviderID = "light";
    provider.Dialects = {"openai"};
    provider.Label = "light";
    provider.Models.push_back(protocol::Model{service.model, false});
    protocol::Providers providers;
    providers.List.push_back(std::move(provider));
    if (Error err = co_await agent->ws_->write_text(ctx, protocol::Encode(providers))) {
      co_return fail(wrap(err, "providers of " + spec.machineID));
    }
    co_return agent;
  }

  // Serves the connection until it ends or stop() is called: answers pings
  // and requests. `hold` counts it as running for as long as it does.
  asio::awaitable<void> serve([[maybe_unused]] WaitGroup::Hold hold) {
    auto self = shared_from_this();
    for (;;) {
      auto message = co_await ws_->read(ctx_);
      if (!message) break;
      if (message->binary) continue;  // a request's body: every answer is the same
      auto type = protocol::PeekType(message->data);
      if (!type) continue;
      Error failed;
      if (*type == protocol::kTypePing) {
        auto ping = protocol::Decode<protocol::Ping>(message->data);
        protocol::Pong pong;
        pong.TS = ping ? ping->TS : 0;
        failed = co_await ws_->write_text(ctx_, protocol::Encode(pong), net::Priority::Urgent);
      } else if (*type == protocol::kTypeReqEnd) {
        auto end = protocol::Decode<protocol::StreamRef>(message->data);
        if (!end) continue;
        failed = co_await answer(end->StreamID);
        if (!failed) ++answered_;
      } else if (*type == protocol::kTypeDrain) {
        break;  // asked to go: a light agent does not come back
      }
      if (failed) break;
    }
    open_ = false;
    ws_->close_now();
  }

  // Drops the connection at once; serve() then ends.
  void stop() {
    ctx_.cancel();
    ws_->close_now();
  }

  bool open() const { return open_; }
  std::uint64_t answered() const { return answered_; }

 private:
  LightAgent(Context ctx, std::unique_ptr<net::WebSocket> ws, const LightService& service)
      : ctx_(std::move(ctx)), ws_(std::move(ws)), service_(&service) {}

  asio::awaitable<Error> answer(std::uint32_t id) {
    protocol::ResStart head;
    head.StreamID = id;
    head.Status = 200;
    head.Headers["content-type"] = "application/json";
    head.Headers["content-length"] = std::to_string(service_->answer.size());
    if (Error err = co_await ws_->write_text(ctx_, protocol::Encode(head))) co_return err;
    if (Error err = co_await ws_->write_binary(
            ctx_, protocol::EncodeFrame(id, protocol::KindResponseBody, service_->answer))) {
      co_return err;
    }
    protocol::StreamRef end;
    end.Type = std::string(protocol::kTypeResEnd);
    end.StreamID = id;
    co_return co_await ws_->write_text(ctx_, protocol::Encode(end));
  }

  Context ctx_;
  std::unique_ptr<net::WebSocket> ws_;
  const LightService* service_;
  std::uint64_t answered_ = 0;
  bool open_ = true;
};

// Many light agents of one service, connected and stopped together. Call
// stopAll, and let it finish, before destroying the crowd: the agents'
// readers count themselves in it.
class LightAgents {
 public:
  LightAgents(asio::any_io_executor executor, LightService service)
      : service_(std::move(service)), life_(Context::root(executor)), serving_(executor) {}
  LightAgents(const LightAgents&) = delete;
  LightAgents& operator=(const LightAgents&) = delete;

  // Connects an agent for each of `specs`, at most `atOnce` handshakes at a
  // time: per spec, whether its agent is connected. Stops starting new
  // handshakes once `ctx` ends. The first failure is printed.
  asio::awaitable<std::vector<bool>> connectAll(Context ctx, std::vector<LightAgentSpec> specs, std::size_t atOnce) {
    std::vector<bool> connected(specs.size(), false);
    std::size_t next = 0;
    WaitGroup workers(ctx.executor());
    for (std::size_t w = 0; w < atOnce && w < specs.size(); ++w) {
      asio::co_spawn(ctx.executor(), connectSome(ctx, specs, next, connected, workers.hold()), asio::detached);
    }
    // Not under `ctx`: the workers use this frame's locals until they end,
    // which they do soon after `ctx` does.
    Context unbounded = Context::root(ctx.executor());
    co_await workers.wait(unbounded);
    co_return connected;
  }

  std::size_t open() const {
    std::size_t n = 0;
    for (const auto& agent : agents_) n += agent->open() ? 1 : 0;
    return n;
  }
  std::uint64_t answered() const {
    std::uint64_t n = 0;
    for (const auto& agent : agents_) n += agent->answered();
    return n;
  }
  // Failed connection attempts, retries included.
  std::size_t failures() const { return failures_; }

  // Drops every connection and waits until every reader has ended (at most
  // until `ctx` ends).
  asio::awaitable<void> stopAll(Context ctx) {
    for (const auto& agent : agents_) agent->stop();
    life_.cancel();
    co_await serving_.wait(ctx);
    agents_.clear();
  }

 private:
  // One of connectAll's workers: takes the next spec until none is left.
  asio::awaitable<void> connectSome(Context ctx, const std::vector<LightAgentSpec>& specs, std::size_t& next,
                                    std::vector<bool>& connected, [[maybe_unused]] WaitGroup::Hold hold) {
    while (next < specs.size() && !ctx.done()) {
      const std::size_t i = next++;
      for (int attempt = 1; attempt <= kLightAttempts; ++attempt) {
        auto agent = co_await LightAgent::connect(ctx, life_, specs[i], service_);
        if (agent) {
          connected[i] = true;
          agents_.push_back(*agent);
          asio::co_spawn(life_.executor(), (*agent)->serve(serving_.hold()), asio::detached);
          break;
        }
        if (failures_++ == 0) std::printf("   a light agent could not connect: %s\n", agent.error().message().c_str());
        if (attempt == kLightAttempts) break;
        const bool slept = co_await ctx.sleep(kLightRetryPause);
        if (!slept) break;
      }
    }
  }

  LightService service_;
  Context life_;  // every connection's; ended by stopAll
  WaitGroup serving_;
  std::vector<std::shared_ptr<LightAgent>> agents_;
  std::size_t failures_ = 0;
};

}  // namespace harlune::bench
