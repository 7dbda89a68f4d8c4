#include "proxy/proxy.hpp"

#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "protocol/messages.hpp"
#include "proxy/limited_tee.hpp"
#include "modelapi/model_name.hpp"
#include "modelapi/routes.hpp"
#include "proxy/target_url.hpp"
#include "proxy/tokens.hpp"

namespace harlune::proxy {

namespace {

using namespace std::chrono_literals;

// The stated body length: the first Content-Length when it is a decimal
// number. Zero counts as unstated, as the body is then sent only because the
// value was not exactly "0" ("00", "+0"), so its real length is unknown.
std::optional<std::uint64_t> declaredLength(const Headers& headers) {
  std::string_view text = first(headers, "content-length");
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// The caller's headers minus those never forwarded, in canonical spelling.
net::HeaderList forwardedHeaders(const Headers& headers) {
  net::HeaderList out;
  for (const auto& [name, values] : headers) {
    if (isNeverForwarded(name)) continue;
    std::string canonical = canonicalHeaderKey(name);
    for (const std::string& value : values) out.emplace_back(canonical, value);
  }
  return out;
}

// The response head for the sink: every field but the hop-by-hop ones,
// merged under canonical names.
Headers responseHeaders(const net::HeaderList& fields) {
  Headers out;
  for (const auto& [name, value] : fields) {
    if (!isHopByHop(name)) out[canonicalHeaderKey(name)].push_back(value);
  }
  return out;
}

}  // namespace

std::string ShortError(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    // The link that holds the kind itself, not one of its causes.
    if (e.as<net::RequestErrorKind>() != e.cause().as<net::RequestErrorKind>()) {
      return e.cause() ? e.cause().message() : e.message();
    }
  }
  return err.message();
}

net::HttpOptions ClientOptions() {
  net::HttpOptions options;
  options.connectTimeout = 5s;
  options.headTimeout = 600s;
  options.totalTimeout = 0s;
  options.maxIdlePerHost = 8;
  options.idleTimeout = 60s;
  options.maxRedirects = 0;
  return options;
}

Proxy New(asio::any_io_executor executor, net::HttpOptions options) {
  Proxy p;
  p.Client = std::make_shared<net::HttpClient>(std::move(executor), std::move(options));
  return p;
}

asio::awaitable<Outcome> Proxy::Do(Context ctx, std::string base, std::string method, std::string path,
                                   Headers headers, std::shared_ptr<net::BodySource> body, Sink& sink) const {
  const auto now = Now ? Now : [] { return Clock::now(); };
  const Clock::time_point started = now();
  Outcome out;
  auto finish = [&](int status, Error err) {
    out.Status = status;
    out.Err = std::move(err);
    out.Duration = now() - started;
    return std::move(out);
  };
  // Nothing reaches the sink once the caller has gone.
  auto failSink = [&](std::string_view code, std::string message) -> asio::awaitable<void> {
    if (!ctx.done()) co_await sink.Fail(std::string(code), std::move(message));
  };

  if (!AllowedPath(method, path)) {
    co_await failSink(protocol::kCodePathNotAllowed, "path not allowed for local providers");
    co_return finish(403, Error::make("path not allowed"));
  }
  auto target = buildURL(base, path);
  if (!target) {
    co_await failSink(protocol::kCodePathNotAllowed, target.error().message());
    co_return finish(400, target.error());
  }
  out.Model = modelFromPath(path);

  net::HttpRequest request;
  request.method = method.empty() ? "GET" : text::to_upper(method);
  request.url = std::move(*target);
  request.headers = forwardedHeaders(headers);
  std::shared_ptr<limitedTee> tee;
  const bool hasBody = body && request.method != "GET" && request.method != "HEAD" &&
                       first(headers, "content-length") != "0";
  if (hasBody) tee = std::make_shared<limitedTee>(std::move(body), declaredLength(headers));
  // Without a body the client sends an explicitly empty one.
  request.body = tee;

  auto response = co_await Client->send(ctx, std::move(request));
  if (!response) {
    if (ctx.done()) co_return finish(kStatusClientClosed, ctx.cause());
    const Error& err = response.error();
    if (is_timeout(err)) {
      co_await failSink(protocol::kCodeUpstreamTimeout, "local model server timed out: " + ShortError(err));
    } else {
      co_await failSink(protocol::kCodeUpstreamUnreachable, "cannot reach local model server: " + ShortError(err));
    }
    co_return finish(502, err);
  }

  // From here the response (and its connection) is released when `response`
  // goes out of scope: back to the pool only when read to its end. The
  // model is looked for in as much of the body as went out before the head
  // came: a server that answers early (401, 413) stopped the upload there.
  if (tee) {
    if (std::string found = modelFromBody(tee->captured()); !found.empty()) out.Model = std::move(found);
  }
  const int status = response->status();
  if (ctx.done()) co_return finish(status, ctx.cause());
  if (Error err = co_await sink.Start(status, responseHeaders(response->headers()))) co_return finish(status, err);

  tailBuffer tail = newTail();
  for (;;) {
    auto piece = co_await response->read(ctx);
    // A read that fails, or succeeds just as the caller goes, ends the
    // request without End; the tokens seen so far still count.
    Error readErr = !piece ? piece.error() : ctx.done() ? ctx.cause() : Error{};
    if (readErr) {
      out.Tokens = TokensFromTail(tail.Bytes());
      co_return finish(status, readErr);
    }
    if (piece->empty()) break;
    if (Error err = co_await sink.Write(*piece)) co_return finish(status, err);
    tail.Write(*piece);
  }
  out.Tokens = TokensFromTail(tail.Bytes());
  if (ctx.done()) co_return finish(status, ctx.cause());
  co_return finish(status, co_await sink.End());
}

}  // namespace harlune::proxy
