#include "net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/event.hpp"
#include "base/text.hpp"
#include "net/connection_pool.hpp"
#include "net/redirect.hpp"
#include "net/request_writer.hpp"
#include "net/response_reader.hpp"
#include "net/stream.hpp"
#include "net/url_target.hpp"

namespace harlune::net {

namespace {

// Methods a client may send twice without changing the outcome, so a
// request that died with a stale kept-alive connection is sent again.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool asksToClose(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (text::equal_fold(name, "connection") && text::to_lower(value).find("close") != std::string::npos) return true;
  }
  return false;
}

// The cause of an aborted phase: the caller's own cause, or the whole-request
// limit worded for the phase it cut short.
Error abortCause(const Context& ctx, const Error& totalTimeout, std::string_view phase) {
  Error cause = ctx.cause();
  return cause.is(totalTimeout) ? total_timeout_error(phase) : cause;
}

Error requestError(Error cause, const std::string& method, const std::string& url) {
  return wrap_with(RequestErrorKind{}, std::move(cause), method + " " + url);
}

// The request being written while the exchange waits for the head.
struct Sending {
  explicit Sending(asio::any_io_executor ex) : finished(std::move(ex)) {}
  Event finished;
  WriteResult result;
};

// Writes the request on `conn`. A body that fails on its own closes the
// connection, which ends the wait for the head too; a socket failure is
// left to that wait, which may still find the server's answer; a stop
// asked for through `ctx` leaves the connection as it is. The outcome is
// published the moment the writer is done, before the coroutine unwinds, so
// the exchange sees at once whether the request went out whole.
asio::awaitable<void> sendRequest(Context ctx, std::shared_ptr<Connection> conn, std::string head,
                                  std::shared_ptr<BodySource> body, std::shared_ptr<Sending> sending) {
  sending->result = co_await write_request(ctx, conn->stream, std::move(head), body.get());
  if (sending->result.error && !sending->result.socket && !ctx.done()) conn->stream.close();
  sending->finished.set();
}

// Waits until the request writer has returned; it returns promptly once
// its context has ended or the connection is closed.
asio::awaitable<void> waitFor(const std::shared_ptr<Sending>& sending) {
  if (sending->finished.is_set()) co_return;
  Context always = Context::root(co_await asio::this_coro::executor);
  co_await sending->finished.wait(always);
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor ex, HttpOptions opts)
      : executor(std::move(ex)),
        options(std::move(opts)),
        pool(std::make_shared<ConnectionPool>(
            executor, ConnectionPool::Limits{options.maxIdlePerHost, options.maxIdleTotal, options.idleTimeout})) {}

  Result<std::shared_ptr<ssl::context>> tlsContext() {
    // Made on first use: clients that only talk plain HTTP to local servers
    // never load the system trust store.
    if (!tls) {
      auto made = tls_client_context(options.extraCaPem);
      if (!made) return made;
      tls = *made;
    }
    return tls;
  }

  asio::awaitable<Result<HttpResponse>> send(Context ctx, HttpRequest request);
  asio::awaitable<Result<HttpResponse>> exchange(Context rctx, const Error& totalTimeout, const Target& target,
                                                 const HttpRequest& request);

  asio::any_io_executor executor;
  HttpOptions options;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<ssl::context> tls;
  std::uint64_t opened = 0;
};

asio::awaitable<Result<HttpResponse>> HttpClient::Impl::exchange(Context rctx, const Error& totalTimeout,
                                                                 const Target& target, const HttpRequest& request) {
  auto failure = [&](Error cause) { return fail(requestError(std::move(cause), request.method, request.url)); };
  auto head = request_head(target, request.method, request.headers, request.body.get());
  if (!head) co_return failure(head.error());
  bool isHead = request.method == "HEAD";

  for (int attempt = 0;; ++attempt) {
    if (rctx.done()) co_return failure(abortCause(rctx, totalTimeout, "connecting"));
    std::shared_ptr<Connection> conn = pool->take(target.poolKey);
    if (!conn) {
      std::shared_ptr<ssl::context> tlsCtx;
      if (target.tls) {
        auto made = tlsContext();
        if (!made) co_return failure(made.error());
        tlsCtx = *made;
      }
      auto stream = co_await open_stream(rctx, target, tlsCtx, options.connectTimeout);
      if (!stream) {
        co_return failure(rctx.done() ? abortCause(rctx, totalTimeout, "connecting") : stream.error());
      }
      ++opened;
      conn = std::make_shared<Connection>(std::move(*stream), target.poolKey);
    }
    // A request sent again on a new connection must be one the server cannot
    // have acted on: the old connection died before answering anything.
    bool mayRetry = conn->reused && attempt == 0 && isIdempotent(request.method);

    Connection* c = conn.get();
    auto abort = rctx.on_done([c] { c->stream.close(); });
    // The head limit runs from the first byte sent: the server may answer
    // while the body is still going out.
    Context headCtx = options.headTimeout.count() > 0
                          ? rctx.with_timeout(options.headTimeout, timeout_error("timeout awaiting response headers"))
                          : rctx;
    auto headAbort = headCtx.on_done([c] { c->stream.close(); });

    // The request goes out beside the wait for the head. Servers answer
    // before they have read the whole body (401 from a server with an API
    // key, 413 or 400 from validation) and then close the connection or
    // stop reading: their answer is what the caller gets, not the broken
    // pipe or a send stuck on a full window.
    Context writeCtx = rctx.child();
    auto sending = std::make_shared<Sending>(executor);
    asio::co_spawn(executor, sendRequest(writeCtx, conn, *head, request.body, sending),
                   [sending, conn](std::exception_ptr thrown) {
                     if (!thrown || sending->finished.is_set()) return;
                     // Nothing it calls throws; should that change, the
                     // exchange still ends instead of waiting for ever.
                     conn->stream.close();
                     sending->result.error = Error::make("request writer failed");
                     sending->finished.set();
                   });
    bool nothingReceived = false;
    auto parser = co_await read_response_head(*c, isHead, nothingReceived);
    if (parser) headAbort.reset();
    // Whether the request was still going out when the head wait ended.
    const bool writing = !sending->finished.is_set();
    if (writing) writeCtx.cancel();  // answered (or failed) first: send no more
    if (!parser) c->stream.close();
    co_await waitFor(sending);
    const WriteResult& sent = sending->result;
    // A body that failed on its own (too large, shorter than stated) ended
    // the exchange; the connection was closed for it.
    const bool bodyFailed = !writing && sent.error && !sent.socket;

    if (!parser) {
      if (headCtx.done()) {
        co_return failure(abortCause(headCtx, totalTimeout, writing ? "writing request" : "awaiting headers"));
      }
      if (bodyFailed) co_return failure(sent.error);
      if (mayRetry && nothingReceived && (!request.body || request.body->rewind())) continue;
      // A socket that failed while sending says more than the read that
      // followed; a read that failed first has the only word.
      co_return failure(!writing && sent.error ? sent.error : parser.error());
    }
    if (bodyFailed) {
      c->stream.close();
      co_return failure(sent.error);
    }
    abort.reset();
    co_return make_response(ResponseSetup{
        .conn = std::move(conn),
        .parser = std::move(*parser),
        .pool = pool,
        .requestCtx = rctx,
        .totalTimeout = totalTimeout,
        .name = request.method + " " + request.url,
        .url = request.url,
        // A request cut short leaves the server mid-message: never reused.
        .reusable = !sent.error && !asksToClose(request.headers),
    });
  }
}

asio::awaitable<Result<HttpResponse>> HttpClient::Impl::send(Context ctx, HttpRequest request) {
  if (ctx.done()) co_return fail(requestError(ctx.cause(), request.method, request.url));
  // The whole-request limit is a child context: every phase, the body reads
  // after send() returns included, ends with it.
  Error totalTimeout = timeout_error("request timeout exceeded");
  Context rctx = options.totalTimeout.count() > 0 ? ctx.with_timeout(options.totalTimeout, totalTimeout) : ctx;

  for (int hops = 0;; ++hops) {
    auto target = parse_target(request.url);
    if (!target) co_return fail(requestError(target.error(), request.method, request.url));
    auto response = co_await exchange(rctx, totalTimeout, *target, request);
    if (!response || options.maxRedirects <= 0) co_return response;

    int status = response->status();
    bool replayable = !request.body || ((status == 307 || status == 308) && request.body->rewind());
    auto plan = plan_redirect(status, request.method, request.body != nullptr, replayable);
    std::string_view location = response->header("Location");
    if (!plan || location.empty()) co_return response;
    if (hops >= options.maxRedirects) {
      response->close();
      co_return fail(requestError(Error::make("stopped after " + std::to_string(options.maxRedirects) + " redirects"),
                                  request.method, request.url));
    }
    auto next = resolve_location(request.url, location);
    if (!next) {
      response->close();
      co_return fail(requestError(next.error(), request.method, request.url));
    }
    auto nextTarget = parse_target(*next);
    if (!nextTarget) {
      response->close();
      co_return fail(requestError(nextTarget.error(), request.method, request.url));
    }
    // A short redirect body is read away so its connection serves the next hop.
    (void)co_await response->read_all(rctx, 4096);
    response->close();

    request.headers = redirect_headers(request.headers, plan->keepBody, nextTarget->host == target->host);
    request.method = plan->method;
    if (!plan->keepBody) request.body.reset();
    request.url = std::move(*next);
  }
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse>> HttpClient::send(Context ctx, HttpRequest request) {
  auto impl = impl_;  // a client dropped mid-request stays alive until the request returns
  co_return co_await impl->send(std::move(ctx), std::move(request));
}

void HttpClient::close_idle() { impl_->pool->close_idle(); }
const HttpOptions& HttpClient::options() const { return impl_->options; }
std::uint64_t HttpClient::connections_opened() const { return impl_->opened; }

}  // namespace harlune::net
