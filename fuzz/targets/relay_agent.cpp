// The relay's side of agent connections, with one agent saying what the
// fuzzer chooses. Two agents connect over in-process connections and say
// hello; the relay opens three streams on each (both number them 1, 2, 3);
// then agent A sends the input's messages, each
// "<kind><length: 2 bytes><bytes>" (kind bit 0 set: a binary message), and
// hangs up.
//
// The relay never crashes; agent B's streams and its routing entry are
// untouched by anything A sends; A's streams keep no more body bytes than
// their limit, and only after their head.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <sstream>
#include <vector>

#include "base/event.hpp"
#include "fuzz_target.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "relay/agent_session.hpp"
#include "relay/console.hpp"

using namespace harlune;
using namespace std::chrono_literals;

namespace {

constexpr int kStreams = 3;

struct World {
  std::unique_ptr<relay::RoutingTable> table = relay::NewMemoryRoutingTable();
  std::ostringstream printed;
  relay::Console console{printed, false, false};
  std::string failure;
};

// One agent: the relay's session and the agent's end of the connection.
struct Agent {
  std::shared_ptr<relay::AgentSession> session;
  std::shared_ptr<net::WebSocket> peer;
  std::shared_ptr<Event> ended;       // the session's Run returned
  std::shared_ptr<Event> peerDone;    // the agent's reader saw the end
  std::vector<std::shared_ptr<relay::RelayStream>> streams;
};

// Reads (and drops) what the relay sends the agent until the connection ends.
asio::awaitable<void> drain(std::shared_ptr<net::WebSocket> peer, Context ctx, std::shared_ptr<Event> done) {
  for (;;) {
    auto message = co_await peer->read(ctx);
    if (!message) break;
  }
  done->set();
}

asio::awaitable<Result<Agent>> connect(World& world, Context ctx, std::string id) {
  auto executor = co_await asio::this_coro::executor;
  net::WebSocketOptions relaySide;
  relaySide.maxMessageSize = protocol::kMaxMessageBytes;
  net::WebSocketOptions agentSide;
  auto pair = co_await net::WebSocket::pair(ctx, agentSide, relaySide);
  if (!pair) co_return fail(pair.error());

  relay::MachineEntry machine;
  machine.AgentID = id;
  machine.Target = "e/" + id;
  machine.Scope = "w/" + id;
  machine.MachineID = "machine-" + id;
  machine.MaxStreams = 8;
  world.table->Attach(machine);
  relay::AgentInfo info;
  info.AgentID = id;
  info.Target = machine.Target;
  info.Scope = machine.Scope;
  info.MachineID = machine.MachineID;
  relay::SessionSettings settings;
  settings.MaxStreams = 8;
  settings.StreamBufferBytes = 512;  // small, so that a full buffer is within reach
  settings.Heartbeat = 60s;
  settings.HelloTimeout = 5s;

  Agent agent;
  agent.peer = std::move(pair->client);
  auto ready = std::make_shared<Event>(executor);
  relay::AgentSession::ReadyFn onReady = [ready](Context, relay::AgentSession&) -> asio::awaitable<Error> {
    ready->set();
    co_return Error{};
  };
  agent.session = std::make_shared<relay::AgentSession>(executor, std::move(pair->server), info, settings,
                                                        *world.table, world.console, std::move(onReady));
  agent.ended = std::make_shared<Event>(executor);
  agent.peerDone = std::make_shared<Event>(executor);
  asio::co_spawn(
      executor,
      [session = agent.session, ctx, ended = agent.ended]() -> asio::awaitable<void> {
        co_await session->Run(ctx);
        ended->set();
      },
      asio::detached);

  protocol::Hello hello;
  hello.MachineID = info.MachineID;
  hello.MachineName = id;
  if (Error err = co_await agent.peer->write_text(ctx, protocol::Encode(hello))) co_return fail(err);
  auto ack = co_await agent.peer->read(ctx);
  if (!ack) co_return fail(ack.error());
  // The ack may arrive before the session has marked itself ready.
  if (!co_await ready->wait(ctx)) co_return fail(Error::make("the session never became ready"));
  asio::co_spawn(executor, drain(agent.peer, ctx, agent.peerDone), asio::detached);

  for (int i = 0; i < kStreams; ++i) {
    protocol::ReqStart request;
    request.Method = "POST";
    request.Path = "/v1/chat/completions";
    auto stream = co_await agent.session->Open(ctx, request);
    if (!stream) co_return fail(stream.error());
    agent.streams.push_back(*stream);
  }
  co_return agent;
}

// Ends an agent's connection and waits until both sides saw it end.
asio::awaitable<void> hangUp(Agent& agent, Context ctx) {
  co_await agent.peer->close(ctx, net::kCloseNormal, "done");
  agent.peer->close_now();
  Context always = Context::root(ctx.executor());
  co_await agent.peerDone->wait(always);
  co_await agent.ended->wait(always);
}

void checkUntouched(World& world, const Agent& b) {
  for (const auto& st : b.streams) {
    if (st->Head || st->Failure || st->Ended || st->AgentGone || st->Overflowed || st->Cancelled ||
        !st->Pieces.empty() || st->Held != 0 || st->BytesOut != 0) {
      world.failure = "agent A's messages reached stream " + std::to_string(st->ID) + " of agent B";
      return;
    }
  }
  auto entry = world.table->Machine("b");
  if (!entry || !entry->Providers.empty() || entry->Draining || entry->Active != kStreams ||
      !(entry->Metrics == protocol::Metrics{})) {
    world.failure = "agent A's messages changed agent B's routing entry";
  }
}

void checkOwn(World& world, const Agent& a) {
  for (const auto& st : a.streams) {
    std::uint64_t queued = 0, charged = 0;
    for (const auto& piece : st->Pieces) {
      queued += piece.bytes().size();
      charged += piece.cost();
    }
    if (charged != st->Held || st->Held > st->Limit || (!st->Pieces.empty() && !st->Head) ||
        st->BytesOut < queued) {
      world.failure = "stream " + std::to_string(st->ID) + " of agent A holds " + std::to_string(charged) +
                      " bytes against a charge of " + std::to_string(st->Held);
      return;
    }
  }
}

asio::awaitable<void> drive(World& world, std::string_view input) {
  auto executor = co_await asio::this_coro::executor;
  Context root = Context::root(executor);
  Context limit = root.with_timeout(5s);
  auto a = co_await connect(world, limit, "a");
  Result<Agent> b = fail(Error::make("not connected"));
  if (a) b = co_await connect(world, limit, "b");
  if (!a || !b) {
    world.failure = "agents did not connect: " + (a ? b.error() : a.error()).message();
  } else {
    fuzz::Reader in{input};
    while (!in.rest.empty()) {
      const bool binary = (in.byte() & 1) != 0;
      std::string message(in.sized());
      Error err;
      if (binary) {
        err = co_await a->peer->write_binary(limit, std::move(message));
      } else {
        err = co_await a->peer->write_text(limit, std::move(message));
      }
      if (err) break;
    }
    co_await hangUp(*a, limit);
    checkOwn(world, *a);
    if (world.failure.empty()) checkUntouched(world, *b);
    co_await hangUp(*b, limit);
  }
  // An agent that connected and the other did not: end what runs.
  if (a) {
    a->peer->close_now();
    co_await a->ended->wait(Context::root(executor));
  }
  if (b) {
    b->peer->close_now();
    co_await b->ended->wait(Context::root(executor));
  }
  root.cancel();
}

}  // namespace

FUZZ_TARGET(relay_agent) {
  asio::io_context io;
  World world;
  asio::co_spawn(io, drive(world, input), asio::detached);
  io.run();
  FUZZ_CHECK(world.failure.empty(), world.failure);
}
