/*
 * Runs a real relay against scripted agents and callers, so a test can drive both ends of the
 * tunnel and look at what crossed it. TestAgent::Connect finishes the handshake and the hello
 * exchange before a read loop takes over the socket; the loop records what arrives in the agent's
 * public fields and passes complete requests to a handler, which answers with Respond or Fail.
 * RelayTest needs StartRelay before Url, Port or ConnectAgent, because they dereference the relay.
 * The recorded fields have no locks: loop, handlers and test code share them by taking turns on
 * one executor.
 */
#include "relay_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/text.hpp"
#include "protocol/flow_control.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_server.hpp"
#include "support/async_test.hpp"

namespace harlune::relay::test {

namespace ts = protocol::tunnel_server;

Config TestConfig() {
  Config c;
  // Port 0 makes the system pick a free port; tests learn it from RelayTest::Port().
  c.Listen = "127.0.0.1:0";
  c.Anonymous.PerAddress = 10;
  c.Limits.DrainTimeout = 2s;
  WorkspaceConfig acme;
  acme.ID = "acme";
  acme.Name = "Acme";
  acme.Plan = PlanConfig{"team", 3, 0};
  acme.AgentTokens = {SecretOf(kAcmeAgentToken)};
  acme.APIKeys = {SecretOf(kAcmeKey)};
  acme.Endpoints = {EndpointConfig{"", "prod", "Production", "", true, true},
                    EndpointConfig{"", "beta", "Beta", "for testing", true, false},
                    EndpointConfig{"", "off", "", "", false, false}};
  WorkspaceConfig other;
  other.ID = "other";
  other.AgentTokens = {SecretOf(kOtherAgentToken)};
  other.APIKeys = {SecretOf(kOtherKey)};
  other.Endpoints = {EndpointConfig{"", "theirs", "", "", true, true}};
  c.Workspaces = {acme, other};
  return c;
}

protocol::Provider TestProvider(std::string id, std::vector<std::string> dialects, std::vector<std::string> models) {
  protocol::Provider p;
  p.ProviderID = std::move(id);
  p.Dialects = std::move(dialects);
  p.Label = "test";
  for (auto& m : models) p.Models.push_back(protocol::Model{std::move(m), false});
  return p;
}

// Gives 0 when closeError carries no CloseKind, so 0 means "no WebSocket close code", not a code
// received.
int TestAgent::closeCode() const {
  const auto* kind = closeError.as<net::CloseKind>();
  return kind ? kind->code : 0;
}

std::string Bearer(std::string_view key) { return "Bearer " + std::string(key); }

AgentOptions AcmeAgent(std::string endpoint, std::string machine) {
  AgentOptions o;
  o.token = std::string(kAcmeAgentToken);
  o.endpoint = std::move(endpoint);
  // Copied, not moved, because the next line still reads machine to build the name.
  o.machineID = machine;
  o.machineName = "box-" + machine;
  o.providers = {TestProvider("ollama", {"ollama-native", "openai"}, {"llama3:latest"})};
  return o;
}

// The order is fixed: handshake, hello, hello_ack, providers, and only then the read loop. A
// failure on the way returns the error and drops the half-built agent. Success means the providers
// were written, not that the relay has handled them; ConnectAgent waits for that.
asio::awaitable<Result<std::shared_ptr<TestAgent>>> TestAgent::Connect(Context ctx, std::uint16_t port,
                                                                         AgentOptions options) {
  net::WebSocketOptions wo;
  wo.headers = {{std::string(ts::kHeaderToken), options.token},
                {std::string(ts::kHeaderMachineID), options.machineID},
                {std::string(ts::kHeaderMachineName), options.machineName},
                {std::string(ts::kHeaderCLIVersion), options.version},
                {"User-Agent", "harlune-cli/" + options.version}};
  // An empty endpoint sends no header at all, which is how the agents of anonymous sessions
  // connect.
  if (!options.endpoint.empty()) wo.headers.emplace_back(std::string(ts::kHeaderEndpoint), options.endpoint);
  if (options.flowControl) {
    wo.headers.emplace_back(std::string(protocol::kFlowControlHeader), std::string(protocol::kFlowControlOffer));
  }
  wo.handshakeTimeout = Millis(5000);
  wo.maxMessageSize = protocol::kMaxMessageBytes;
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + std::string(ts::kConnectPath);
  auto ws = co_await net::WebSocket::connect(ctx, url, wo);
  if (!ws) co_return fail(ws.error());
  auto agent = std::make_shared<TestAgent>();
  // The read loop and the later writes run under this child context, while the handshake and hello
  // use the caller's ctx directly.
  agent->ctx_ = ctx.child();
  agent->ws_ = std::move(*ws);
  // options is moved from here on, so the code below reads agent->options_ instead.
  agent->options_ = std::move(options);
  agent->creditChanged_ = std::make_unique<Notifier>(ctx.executor());
  // HTTP header names ignore case, hence equal_fold. Without an answer header, window stays unset
  // and SendWithinCredit counts it as 0.
  for (const auto& [name, value] : agent->ws_->handshake_headers()) {
    if (text::equal_fold(name, protocol::kFlowControlHeader)) agent->window = protocol::ParseFlowControlAnswer(value);
  }

  protocol::Hello hello;
  hello.MachineID = agent->options_.machineID;
  hello.MachineName = agent->options_.machineName;
  hello.CLIVersion = agent->options_.version;
  hello.OS = "linux";
  hello.Arch = "amd64";
  if (Error err = co_await agent->ws_->write_text(ctx, protocol::Encode(hello))) co_return fail(err);
  // Bounds the wait for the ack, so a relay that accepts the socket but never replies fails the
  // connect within five seconds.
  Context limit = ctx.with_timeout(Millis(5000));
  // Read here directly because the read loop is not running yet; once it is, it must be the
  // socket's only reader.
  auto first = co_await agent->ws_->read(limit);
  if (!first) co_return fail(first.error());
  auto ack = protocol::Decode<protocol::HelloAck>(first->data);
  if (!ack || ack->Type != protocol::kTypeHelloAck) co_return fail(Error::make("no hello_ack: " + first->data));
  agent->ack_ = *ack;
  protocol::Providers providers;
  providers.List = agent->options_.providers;
  if (Error err = co_await agent->ws_->write_text(ctx, protocol::Encode(providers))) co_return fail(err);
  if (agent->options_.reads) asio::co_spawn(ctx.executor(), agent->readLoop(), asio::detached);
  co_return agent;
}

// Call it at most once, and only on an agent connected with reads false; otherwise two loops would
// read the same socket.
void TestAgent::StartReading() { asio::co_spawn(ctx_.executor(), readLoop(), asio::detached); }

asio::awaitable<void> TestAgent::readLoop() {
  // Keeps the agent alive while the loop is suspended, even if the test lets go of its pointer;
  // handlers started below share it.
  auto self = shared_from_this();
  for (;;) {
    auto message = co_await ws_->read(ctx_);
    if (!message) {
      // The flag is set before the notify, so a SendWithinCredit woken by it sees closed and gives
      // up instead of waiting for credit that cannot come.
      closed = true;
      closeError = message.error();
      creditChanged_->notify();
      co_return;
    }
    // A silent agent still reads but drops the message before any bookkeeping, so its counters
    // freeze. The end of the connection is still noticed, since the failed read is handled above.
    if (silent_) continue;
    if (message->binary) {
      auto frame = protocol::DecodeFrame(message->data);
      if (!frame || frame->Kind != protocol::KindRequestBody) continue;
      auto it = requests.find(frame->StreamID);
      // Only req_start creates an entry, so a body frame for an unknown stream is dropped.
      if (it == requests.end()) continue;
      it->second.body.append(frame->Payload);
      // Keeps the framing visible next to the joined body: frames of 5 and 3 bytes give a body of
      // 8 bytes and the sizes {5, 3}.
      it->second.framePayloads.push_back(frame->Payload.size());
      continue;
    }
    auto type = protocol::PeekType(message->data);
    if (!type) continue;
    if (*type == protocol::kTypePing) {
      ++pings;
      auto ping = protocol::Decode<protocol::Ping>(message->data);
      protocol::Pong pong;
      // A ping that does not decode is still answered, with TS 0.
      pong.TS = ping ? ping->TS : 0;
      co_await ws_->write_text(ctx_, protocol::Encode(pong));
    } else if (*type == protocol::kTypeReqStart) {
      auto start = protocol::Decode<protocol::ReqStart>(message->data);
      if (!start) continue;
      order.push_back(start->StreamID);
      requests[start->StreamID].start = *start;
    } else if (*type == protocol::kTypeReqEnd) {
      auto ref = protocol::Decode<protocol::StreamRef>(message->data);
      // Checked before the operator[] below, which would otherwise create an empty request for an
      // unknown id.
      if (!ref || !requests.contains(ref->StreamID)) continue;
      ReceivedRequest& r = requests[ref->StreamID];
      r.ended = true;
      if (handler_) {
        // The handler gets its own coroutine, so the loop goes on reading cancels and credit while
        // it writes. It receives a copy of the request as it stood at req_end; a later cancel
        // shows only in agent.requests.
        asio::co_spawn(ctx_.executor(), [self, h = handler_, r]() -> asio::awaitable<void> { co_await h(*self, r); },
                       asio::detached);
      }
    } else if (*type == protocol::kTypeCancel) {
      auto ref = protocol::Decode<protocol::StreamRef>(message->data);
      if (!ref) continue;
      cancels.push_back(ref->StreamID);
      // A cancel for an unknown stream is listed in cancels but creates no request. The notify
      // below wakes a sender waiting for credit so that it sees the flag.
      if (requests.contains(ref->StreamID)) requests[ref->StreamID].cancelled = true;
      creditChanged_->notify();
    } else if (*type == protocol::kTypeCredit) {
      auto credit = protocol::Decode<protocol::Credit>(message->data);
      if (!credit) {
        badCredits.push_back(message->data);
        continue;
      }
      // A running total of all grants, not a balance: SendWithinCredit subtracts what it has sent.
      credits[credit->StreamID] += credit->Bytes;
      creditChanged_->notify();
    } else if (*type == protocol::kTypeDrain) {
      ++drains;
      if (options_.followServer) {
        protocol::Bye bye;
        bye.Reason = std::string(protocol::kByeDrained);
        co_await ws_->write_text(ctx_, protocol::Encode(bye));
        // The loop is not left here; closed becomes true only when a later read fails.
        ws_->close_now();
      }
    } else if (*type == protocol::kTypeExpire) {
      ++expires;
      if (options_.followServer) ws_->close_now();
    }
  }
}

// Writes without looking at credit. With end false the stream stays open, and the test sends
// further frames with SendBinary and the res_end with SendText. The first failed write stops the
// rest.
asio::awaitable<Error> TestAgent::Respond(std::uint32_t id, int status, std::map<std::string, std::string> headers,
                                          std::vector<std::string> pieces, bool end) {
  protocol::ResStart head;
  head.StreamID = id;
  head.Status = status;
  head.Headers = std::move(headers);
  if (Error err = co_await ws_->write_text(ctx_, protocol::Encode(head))) co_return err;
  for (const auto& piece : pieces) {
    if (Error err = co_await ws_->write_binary(ctx_, protocol::EncodeFrame(id, protocol::KindResponseBody, piece))) {
      co_return err;
    }
  }
  if (!end) co_return Error{};
  protocol::StreamRef done{std::string(protocol::kTypeResEnd), id};
  co_return co_await ws_->write_text(ctx_, protocol::Encode(done));
}

asio::awaitable<Error> TestAgent::SendWithinCredit(std::uint32_t id, std::uint64_t bytes, std::size_t frame,
                                                   char fill) {
  auto self = shared_from_this();
  std::uint64_t sent = 0;
  const std::string piece(frame, fill);
  while (sent < bytes) {
    // The last frame may be shorter: 10 bytes in frames of 4 go out as 4, 4 and 2.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame, bytes - sent));
    // Wait for room, as the agent's sink does; the relay's credit arrives
    // through the read loop.
    for (;;) {
      if (requests[id].cancelled || closed) co_return Error::make("stream cancelled");
      // With a window of 100, credit of 40 and 120 sent, room is 20, so a frame of 20 goes and one
      // of 21 waits. Because a frame leaves only when room covers it, sent never passes window
      // plus credit and the unsigned subtraction does not wrap.
      std::uint64_t room = window.value_or(0) + credits[id] - sent;
      if (room >= n) break;
      if (!co_await creditChanged_->wait(ctx_)) co_return Error::make("agent stopped");
    }
    if (Error err = co_await ws_->write_binary(
            ctx_, protocol::EncodeFrame(id, protocol::KindResponseBody, std::string_view(piece).substr(0, n)))) {
      co_return err;
    }
    sent += n;
    // The local sent hides the member of that name, hence this->. The member lets a test watch
    // progress while the sender is blocked.
    this->sent[id] = sent;
  }
  protocol::StreamRef done{std::string(protocol::kTypeResEnd), id};
  co_return co_await ws_->write_text(ctx_, protocol::Encode(done));
}

// Sends the error message alone; no res_end follows it.
asio::awaitable<Error> TestAgent::Fail(std::uint32_t id, std::string code, std::string message) {
  protocol::ErrorMsg err;
  err.StreamID = id;
  err.Code = std::move(code);
  err.Message = std::move(message);
  co_return co_await ws_->write_text(ctx_, protocol::Encode(err));
}

asio::awaitable<Error> TestAgent::SendText(std::string text) { co_return co_await ws_->write_text(ctx_, std::move(text)); }

asio::awaitable<Error> TestAgent::SendBinary(std::string bytes) {
  co_return co_await ws_->write_binary(ctx_, std::move(bytes));
}

asio::awaitable<void> EchoHandler(TestAgent& agent, const ReceivedRequest& request) {
  std::map<std::string, std::string> headers{{"content-type", "application/json"}, {"x-upstream", "echo"}};
  std::string answer = "echo:" + request.body;
  // For the body "hi" the answer "echo:hi" has 7 bytes and splits into "ech" and "o:hi". An empty
  // body still gives two pieces, "ec" and "ho:".
  std::size_t half = answer.size() / 2;
  std::vector<std::string> pieces{answer.substr(0, half), answer.substr(half)};
  co_await agent.Respond(request.start.StreamID, 200, headers, pieces, true);
}

// Stops the relay while io, the contexts and the relay still exist; the coroutine started in
// StartRelay uses them through this.
RelayTest::~RelayTest() { StopRelay(); }

void RelayTest::StartRelay() {
  ASSERT_FALSE(Finish(config));
  console = std::make_unique<Console>(output, false, false);
  Relay::Options options = relayOptions;
  // Reads clockOffset at each call, so a test can move the clock of a running relay. It replaces
  // any Now set in relayOptions.
  options.Now = [this] { return std::chrono::system_clock::now() + clockOffset; };
  relay = std::make_unique<Relay>(io.get_executor(), config, *console, options);
  // Listening before the loop runs lets tests use Port() and Url() as soon as StartRelay returns.
  ASSERT_FALSE(relay->Listen());
  // Only queued here: the relay makes progress only while something runs io, such as Run().
  asio::co_spawn(io, [this]() -> asio::awaitable<void> {
    co_await relay->Run(stop);
    relayDone = true;
  }, asio::detached);
}

void RelayTest::StopRelay() {
  // Nothing to do if the relay never started or has already ended, so a test may stop it itself
  // before the destructor does.
  if (!relay || relayDone) return;
  // Cancels only the child context; root stays usable for the sleeps below.
  stop.cancel();
  ::harlune::test::run_async(io, [this]() -> asio::awaitable<void> {
    while (!relayDone) co_await root.sleep(Millis(1));
  }(), 20s);
}

std::string RelayTest::Url(std::string_view path) const { return relay->PublicURL() + std::string(path); }

std::shared_ptr<TestAgent> RelayTest::ConnectAgent(AgentOptions options) {
  // Collected before options is moved into Connect.
  std::set<std::string> models;
  for (const auto& p : options.providers) {
    for (const auto& m : p.Models) models.insert(m.Name);
  }
  auto agent = Run(TestAgent::Connect(root, Port(), std::move(options)));
  EXPECT_TRUE(agent) << agent.error().message();
  if (!agent) return nullptr;
  // Wait until the relay routes to it: the machine is in the table with
  // every model it announced.
  std::string key = (*agent)->ack().PublicURL.substr(relay->PublicURL().size() + 1);
  // The key is the agent's public URL without the relay's own URL and the slash after it:
  // ".../a/<id>" becomes "a/<id>".
  bool ready = Run(WaitFor([&] {
    if (relay->Table().Online(key) == 0) return false;
    std::size_t found = 0;
    // Counts only names this agent announced, so another agent's models on the same key do not
    // disturb the total. With no models, being online is enough.
    for (const auto& m : relay->Table().Models(key)) found += models.contains(m.Name) ? 1 : 0;
    return found == models.size();
  }));
  EXPECT_TRUE(ready) << "the relay did not take the agent's providers";
  return *agent;
}

// An unexpected success also comes back as an error, so a test should check which error it got,
// not merely that there is one.
Error RelayTest::RefusedAgent(AgentOptions options) {
  auto agent = Run(TestAgent::Connect(root, Port(), std::move(options)));
  if (agent) return Error::make("the agent was accepted");
  return agent.error();
}

asio::awaitable<asio::ip::tcp::socket> RelayTest::RawCaller(int receiveBuffer) {
  asio::ip::tcp::socket caller(io);
  caller.open(asio::ip::tcp::v4());
  // Set between open and connect because TCP settles its window scaling while connecting.
  if (receiveBuffer > 0) caller.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  auto [ec] = co_await caller.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()),
                                            asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  co_return caller;
}

asio::awaitable<bool> RelayTest::WaitFor(std::function<bool()> pred, Millis limit) {
  return ::harlune::test::poll_until(root, std::move(pred), limit, Millis(1));
}

asio::awaitable<RelayTest::Answer> RelayTest::Call(std::string method, std::string path, net::HeaderList headers,
                                                   std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = Url(path);
  request.headers = std::move(headers);
  // A POST gets a body object even when the body is empty; other methods get one only for a
  // non-empty body.
  if (!body.empty() || request.method == "POST") request.body = net::body_from_string(std::move(body));
  co_return co_await ::harlune::test::fetch_all(client, root, std::move(request));
}

TestAgent::Handler TwoPieceAnswer(std::string upstream, std::function<bool()> firstSeen, WaitForFn waitFor) {
  return [upstream = std::move(upstream), firstSeen = std::move(firstSeen), waitFor = std::move(waitFor)](
             TestAgent& t, const ReceivedRequest& r) -> asio::awaitable<void> {
    std::map<std::string, std::string> headers{{"content-type", "text/event-stream"}, {"x-upstream", upstream}};
    std::vector<std::string> first{"first:" + r.body};
    co_await t.Respond(r.start.StreamID, 200, headers, first, false);
    bool arrived = co_await waitFor(firstSeen);
    // Gives up without a res_end, so the caller's answer stays unfinished and the test notices.
    if (!arrived) co_return;
    std::string second = protocol::EncodeFrame(r.start.StreamID, protocol::KindResponseBody, std::string_view("|second"));
    co_await t.SendBinary(std::move(second));
    protocol::StreamRef done{std::string(protocol::kTypeResEnd), r.start.StreamID};
    co_await t.SendText(protocol::Encode(done));
  };
}

}  // namespace harlune::relay::test
