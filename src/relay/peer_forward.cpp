// A request for a machine on another node of the fleet, forwarded to that
// node's peer listener: the caller's body streamed there as it arrives (at
// the same minimum rate as a body for a local agent), the answer relayed
// back piece by piece as it comes, nothing held here. The bounds are those
// of a local stream: an answer on which nothing arrives for the stream idle
// time is cut, a caller that takes nothing for the idle time-out loses it,
// and a caller that leaves ends the forward (the serving node then cancels
// its stream).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <charconv>

#include "base/text.hpp"
#include "base/wait_group.hpp"
#include "relay/fleet.hpp"
#include "relay/peer_path.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

namespace {

// The caller's body on its way to another node: what was read before the
// machine was chosen, then the rest as it arrives. The time the client
// takes to send a piece on is not charged to the caller's rate.
class ForwardedBody final : public net::BodySource {
 public:
  enum class Failure { None, TooLarge, TooSlow };

  ForwardedBody(net::HttpExchange& ex, UploadPace& pace, std::string held, bool complete, std::uint64_t& bytesIn)
      : ex_(ex), pace_(pace), held_(std::move(held)), complete_(complete), bytesIn_(bytesIn) {}

  std::optional<std::uint64_t> size() const override {
    if (complete_) return held_.size();
    const net::ServerRequest& r = ex_.request();
    if (r.chunked) return std::nullopt;
    return r.contentLength;
  }

  asio::awaitable<Result<std::string_view>> read(Context ctx) override {
    const auto now = std::chrono::steady_clock::now();
    if (handedOut_) pace_.Paused(now - *handedOut_);
    handedOut_.reset();
    if (!heldSent_) {
      heldSent_ = true;
      if (!held_.empty()) {
        handedOut_ = now;
        co_return std::string_view(held_);
      }
    }
    if (complete_) co_return std::string_view();
    auto piece = co_await ex_.read_body(ctx);
    if (!piece) {
      if (piece.error().as<net::BodyTooLargeKind>()) Failed = Failure::TooLarge;
      co_return piece;
    }
    if (piece->empty()) co_return piece;
    if (!pace_.Arrived(piece->size(), std::chrono::steady_clock::now())) {
      Failed = Failure::TooSlow;
      co_return fail(Error::make("the request body arrived too slowly"));
    }
    bytesIn_ += piece->size();
    handedOut_ = std::chrono::steady_clock::now();
    co_return piece;
  }

  // Only a body held whole can be sent again.
  bool rewind() override {
    if (!complete_) return false;
    heldSent_ = false;
    handedOut_.reset();
    return true;
  }

  Failure Failed = Failure::None;

 private:
  net::HttpExchange& ex_;
  UploadPace& pace_;
  std::string held_;
  const bool complete_;
  std::uint64_t& bytesIn_;
  bool heldSent_ = false;
  // When the last piece was handed to the client; it has been sending it since.
  std::optional<std::chrono::steady_clock::time_point> handedOut_;
};

// Whether the answer is waiting on the peer, and since when: the watch ends
// a forward on which nothing arrived for the stream idle time, with one
// timer per idle period rather than one per piece.
struct PeerWait {
  Context::Clock::time_point Since;
  bool Waiting = false;
  bool TimedOut = false;
};

asio::awaitable<void> watchPeerWait(std::shared_ptr<PeerWait> wait, Context forwarding, Context watching,
                                    Context::Clock::duration limit, WaitGroup::Hold /*running*/) {
  for (;;) {
    const auto now = Context::Clock::now();
    if (wait->Waiting && now - wait->Since >= limit) {
      wait->TimedOut = true;
      forwarding.cancel(timeout_error("the machine sent nothing for too long"));
      co_return;
    }
    const auto pause = wait->Waiting ? wait->Since + limit - now : limit;
    bool slept = co_await watching.sleep(pause);
    if (!slept) co_return;
  }
}

// A request forwarded to `agentID`, counted into its load here while it runs.
struct ForwardCount {
  ForwardCount(Fleet& fleet, std::string agentID) : fleet(fleet), agentID(std::move(agentID)) {
    fleet.Forwarding(this->agentID, +1);
  }
  ~ForwardCount() { fleet.Forwarding(agentID, -1); }
  ForwardCount(const ForwardCount&) = delete;
  ForwardCount& operator=(const ForwardCount&) = delete;
  Fleet& fleet;
  std::string agentID;
};

}  // namespace

asio::awaitable<void> Relay::forward(net::HttpExchange& ex, Routed call, UploadPace& pace, RequestLine& line) {
  const Limits& limits = call.Snapshot->Limits;
  const std::string_view dialect = call.Dialect;
  const RouteChoice choice = call.Choice;
  line.Node = choice.NodeID;
  if (const FleetMachine* machine = fleet_->Remote(choice.AgentID)) line.Machine = machine->Entry.MachineName;
  Refusal no;

  auto peerURL = co_await fleet_->PeerURL(ex.context(), choice.NodeID);
  if (!peerURL) {
    if (ex.context().done()) {
      line.Status = 499, line.Note = "caller went away";
      co_return;
    }
    no.Status = 503, no.Code = "no_machine", no.Message = "no machine is reachable for this URL right now";
    line.Note = "node " + choice.NodeID + " is not in the fleet";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }

  net::HttpRequest request;
  request.method = call.Method;
  request.url = *peerURL + PeerTarget(choice.AgentID, choice.ProviderID, call.Path);
  for (const auto& [name, values] : call.Headers) {
    for (const auto& value : values) request.headers.emplace_back(name, value);
  }
  request.headers.emplace_back(std::string(kFleetSecretHeader), fleet_->Secret());
  request.headers.emplace_back(std::string(kFleetNodeHeader), fleet_->NodeID());
  request.headers.emplace_back(std::string(kFleetCallerHeader), callerAddress(ex));
  auto body = std::make_shared<ForwardedBody>(ex, pace, std::move(call.Held), call.BodyDone, line.BytesIn);
  if (ex.request().has_body()) request.body = body;

  ForwardCount counted(*fleet_, choice.AgentID);
  Context forwarding = ex.context().child();
  auto response = co_await fleet_->Peers().send(forwarding, std::move(request));
  if (!response) {
    if (ex.context().done()) {
      line.Status = 499, line.Note = "caller went away";
      co_return;
    }
    if (body->Failed == ForwardedBody::Failure::TooLarge) {
      no.Status = 413, no.Code = "request_too_large";
      no.Message = "request body exceeds " + std::to_string(limits.MaxBodyBytes) + " bytes";
    } else if (body->Failed == ForwardedBody::Failure::TooSlow) {
      no = slowUpload(ex, limits);
    } else {
      no.Status = 503, no.Code = "no_machine", no.Message = "no machine is reachable for this URL right now";
      line.Note = "node " + choice.NodeID + " could not be reached";
    }
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }

  // A peer that does not share this node's secret serves nothing from
  // here: for the caller, that machine cannot be reached.
  const std::string_view miss = response->header(kFleetMissHeader);
  if (miss == kFleetMissSecret) {
    no.Status = 503, no.Code = "no_machine", no.Message = "no machine is reachable for this URL right now";
    line.Note = "node " + choice.NodeID + " refused this node's fleet secret";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  if (miss == kFleetMissAgent) fleet_->Forget(choice.AgentID);
  // The peer's answer as it gave it; the server writes the framing and
  // drops the hop-by-hop fields itself.
  std::optional<std::uint64_t> length;
  net::HeaderList headers;
  for (const auto& [name, value] : response->headers()) {
    if (text::equal_fold(name, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) length = n;
      continue;
    }
    if (name.size() > kFleetHeaderPrefix.size() &&
        text::equal_fold(std::string_view(name).substr(0, kFleetHeaderPrefix.size()), kFleetHeaderPrefix)) {
      continue;
    }
    headers.emplace_back(name, value);
  }
  line.Status = response->status();
  if (!call.Family.empty()) metrics_.FirstByte(call.Family, std::chrono::steady_clock::now() - call.Arrived);
  Error startErr = co_await ex.start(forwarding, response->status(), headers, length);
  if (startErr) {
    line.Note = "caller went away";
    co_return;
  }

  auto wait = std::make_shared<PeerWait>();
  Context watching = forwarding.child();
  WaitGroup watch(executor_);
  asio::co_spawn(executor_, watchPeerWait(wait, forwarding, watching, config_->Limits.StreamIdleTimeout, watch.hold()),
                 asio::detached);

  bool peerDropped = false, callerStalled = false;
  for (;;) {
    wait->Since = Context::Clock::now();
    wait->Waiting = true;
    auto piece = co_await response->read(forwarding);
    wait->Waiting = false;
    if (!piece) {
      peerDropped = !wait->TimedOut && !ex.context().done();
      break;
    }
    if (piece->empty()) {
      co_await ex.finish(forwarding);
      break;
    }
    Error err = co_await ex.write(forwarding, *piece);
    if (err) {
      callerStalled = is_timeout(err);
      break;
    }
    line.BytesOut += piece->size();
  }
  watching.cancel();
  co_await watch.wait(Context::root(executor_));
  // An answer cut short is left unfinished: the caller sees it end early,
  // as when a machine here goes offline mid-answer.
  if (wait->TimedOut) {
    line.Note = "the machine sent nothing for too long: stream cancelled";
  } else if (callerStalled) {
    metrics_.SlowCallersCut.Add();
    line.Note = "caller took nothing for too long: stream cancelled";
  } else if (peerDropped) {
    line.Note = "machine went offline mid-answer (node " + choice.NodeID + ")";
  } else if (!ex.finished()) {
    line.Note = "caller went away";
  }
}

}  // namespace harlune::relay
