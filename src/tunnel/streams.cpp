// Relayed request streams: admission, the request body, the provider choice
// and the per-request report.
#include "base/text.hpp"
#include "discovery/manager.hpp"
#include "metrics/collector.hpp"
#include "protocol/frame.hpp"
#include "tunnel/session.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

namespace {

// The most a request report can show; the meter keeps the exact count.
std::int32_t clampTokens(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, INT32_MAX));
}

}  // namespace

std::shared_ptr<stream> session::getStream(std::uint32_t id) const {
  auto found = streams.find(id);
  return found == streams.end() ? nullptr : found->second;
}

void session::cancelAllStreams() {
  for (const auto& [id, st] : streams) st->cancel();
}

asio::awaitable<void> session::startStream(protocol::ReqStart request) {
  const std::uint32_t id = request.StreamID;
  // A failed refusal has ended the session already; nothing more to do.
  if (c.draining) {
    co_await sendError(ctx, id, protocol::kCodeInternal, "machine is draining");
    co_return;
  }
  if (c.inflight >= maxStreams) {
    co_await sendError(ctx, id, protocol::kCodeInternal, std::string(protocol::kMessageAgentBusy));
    co_return;
  }
  if (streams.contains(id)) co_return;  // a duplicate id gets no reply
  auto st = std::make_shared<stream>(stream{id, ctx.child(), std::make_shared<bodyQueue>(executor), nullptr});
  if (flowWindow) st->credit = std::make_shared<streamCredit>(*flowWindow, executor);
  streams.emplace(id, st);
  // Admission and this increment both happen on the reader, so no other
  // admission can slip in between the check above and here.
  ++c.inflight;
  spawn(wg, streamTask(std::move(st), std::move(request)));
}

asio::awaitable<void> session::streamTask(std::shared_ptr<stream> st, protocol::ReqStart request) {
  struct Ending {
    session& s;
    const std::shared_ptr<stream>& st;
    ~Ending() {
      st->cancel();
      auto found = s.streams.find(st->id);
      if (found != s.streams.end() && found->second == st) s.streams.erase(found);
      --s.c.inflight;
    }
  } ending{*this, st};

  sink out(shared_from_this(), st->id, st->ctx, st->credit);
  std::string providerID = request.ProviderID;
  if (providerID.empty() && c.Discovery) {
    auto list = c.Discovery->Providers();
    if (list->size() == 1) providerID = list->front().ID;
  }

  const auto started = c.monoNow();
  proxy::Outcome outcome;
  std::string served;  // the provider found; empty when none was
  std::string servedLabel;
  if (!c.Discovery) {
    co_await out.Fail(std::string(protocol::kCodePathNotAllowed), "no providers available");
    outcome.Status = 403;
  } else if (auto provider = c.Discovery->Lookup(providerID); !provider) {
    co_await out.Fail(std::string(protocol::kCodePathNotAllowed),
                      "unknown provider: requests may only target discovered or configured providers");
    outcome.Status = 403;
  } else {
    served = provider->ID;
    servedLabel = provider->Label;
    auto body = std::make_shared<bodyReader>(st->body, st->ctx);
    outcome = co_await c.Proxy.Do(st->ctx, provider->BaseURL, request.Method, request.Path, request.Headers, body, out);
  }
  // The local server broke off a response already under way: tell the
  // server, or it would wait for the rest until its own time-out. Only the
  // cause goes out; the full text names the local server's address.
  if (outcome.Err && out.unfinished() && !st->ctx.done()) {
    const bool timedOut = is_timeout(outcome.Err);
    co_await out.Fail(std::string(timedOut ? protocol::kCodeUpstreamTimeout : protocol::kCodeUpstreamUnreachable),
                      "local model server broke off the response: " + proxy::ShortError(outcome.Err));
  }
  if (outcome.Duration.count() == 0) outcome.Duration = c.monoNow() - started;
  if (c.Metrics->Rate) c.Metrics->Rate->Record(outcome.Tokens);
  // The server cancelled the stream while the session is still up.
  if (outcome.Err && st->ctx.done() && !ctx.done()) outcome.Status = 499;
  c.stats.Request(servedLabel, outcome.Status, outcome.Duration, outcome.Tokens);

  ui::RequestRecord record;
  record.Method = request.Method;
  record.Path = request.Path.substr(0, request.Path.find('?'));
  record.Model = outcome.Model;
  record.Status = outcome.Status;
  record.Duration = outcome.Duration;
  record.Tokens = clampTokens(outcome.Tokens);
  record.Provider = served;
  c.UI->Request(record);
}

asio::awaitable<void> session::onBinary(std::string message) {
  auto frame = protocol::DecodeFrame(message);
  if (!frame || frame->Kind != protocol::KindRequestBody) co_return;
  const std::uint32_t id = frame->StreamID;
  auto st = getStream(id);
  // Unknown streams, cancelled ones (an overflow included: one error is
  // enough) and bodies closed by req_end take no more chunks.
  if (!st || st->ctx.done() || st->body->closed()) co_return;
  if (st->body->push(bodyChunk{std::move(message), protocol::kFrameHeaderSize})) co_return;
  st->cancel();
  co_await sendError(ctx, id, protocol::kCodeOverflow, "request body buffer overflow");
}

sink::sink(std::shared_ptr<session> session, std::uint32_t streamId, Context streamCtx,
           std::shared_ptr<streamCredit> streamCredit)
    : s(std::move(session)), id(streamId), ctx(std::move(streamCtx)), credit(std::move(streamCredit)) {}

std::map<std::string, std::string> flattenHeaders(const proxy::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    std::string lower = text::to_lower(name);
    if (lower == "set-cookie") continue;
    std::string joined = values.front();
    for (std::size_t i = 1; i < values.size(); ++i) joined += ", " + values[i];
    out[std::move(lower)] = std::move(joined);
  }
  return out;
}

asio::awaitable<Error> sink::Start(int status, const proxy::Headers& headers) {
  protocol::ResStart head;
  head.StreamID = id;
  head.Status = status;
  head.Headers = flattenHeaders(headers);
  started = true;
  co_return co_await s->sendJSON(ctx, head);
}

asio::awaitable<Error> sink::Write(std::string_view bytes) {
  // Each frame goes out as this header and a slice of `bytes`, never copied
  // into a frame of its own.
  const auto header = protocol::FrameHeader(id, protocol::KindResponseBody);
  const std::string_view head(header.data(), header.size());
  while (!bytes.empty()) {
    std::size_t size = std::min(bytes.size(), protocol::kMaxResponseChunk);
    if (credit) {
      // With flow control the answer waits here until the server has room
      // for it; the proxy reads no more from the local server meanwhile.
      while (credit->window.Available() == 0) {
        if (!co_await credit->changed.wait(ctx)) co_return ctx.cause() ? ctx.cause() : Error::make("stream ended");
      }
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, credit->window.Available()));
      credit->window.Spend(size);
    }
    std::string_view chunk = bytes.substr(0, size);
    bytes.remove_prefix(chunk.size());
    if (Error err = co_await s->writeFrame(ctx, head, chunk)) {
      co_return err;
    }
  }
  co_return Error{};
}

asio::awaitable<Error> sink::End() {
  protocol::StreamRef end;
  end.Type = std::string(protocol::kTypeResEnd);
  end.StreamID = id;
  ended = true;
  co_return co_await s->sendJSON(ctx, end);
}

asio::awaitable<void> sink::Fail(std::string code, std::string message) {
  co_await s->sendError(ctx, id, code, std::move(message));
}

}  // namespace harlune::tunnel
