/*
 * Implements the sink and body doubles and the launcher that runs Do beside a test. Sink calls are
 * recorded first and then wake the test coroutine, which checks its condition again. Waiting is
 * done with timers that are cancelled to signal an event. The flags and timer pointers have no
 * lock, so everything must run on one loop thread.
 */
#include "proxy_test_support.hpp"

#include <boost/asio/detached.hpp>

namespace harlune::proxy::test {

asio::awaitable<Error> RecordingSink::End() {
  calls.push_back("End");
  notify();
  co_return endError;
}

asio::awaitable<void> RecordingSink::Fail(std::string code, std::string message) {
  calls.push_back("Fail " + code + ": " + message);
  notify();
  co_return;
}

asio::awaitable<Error> RecordingSink::Start(int statusCode, const Headers& fields) {
  calls.push_back("Start " + std::to_string(statusCode));
  status = statusCode;
  headers = fields;
  notify();
  co_return startError;
}

asio::awaitable<Error> RecordingSink::Write(std::string_view bytes) {
  calls.push_back("Write " + std::string(bytes));
  body.append(bytes);
  notify();
  if (holdWrites) {
    inWrite_ = true;
    // Cleared on entry, so a release_write() made before this Write does not let it through.
    writeReleased_ = false;
    // This timer never expires by itself; only the cancel in release_write() ends the wait.
    asio::steady_timer hold(executor_, asio::steady_timer::time_point::max());
    writeHold_ = &hold;
    while (!writeReleased_) co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    writeHold_ = nullptr;
    inWrite_ = false;
  }
  // The current call is already recorded, so writes() includes it and failWriteAt = 1 fails the
  // first Write. Zero turns this off.
  co_return failWriteAt != 0 && writes() == failWriteAt ? writeError : Error{};
}

std::size_t RecordingSink::writes() const {
  std::size_t n = 0;
  for (const auto& c : calls) n += c.starts_with("Write ");
  return n;
}

void RecordingSink::release_write() {
  writeReleased_ = true;
  if (writeHold_) writeHold_->cancel();
}

asio::awaitable<bool> RecordingSink::wait_until(std::function<bool()> pred, std::chrono::milliseconds limit) {
  auto deadline = asio::steady_timer::clock_type::now() + limit;
  while (!pred()) {
    if (asio::steady_timer::clock_type::now() >= deadline) co_return false;
    asio::steady_timer timer(executor_, deadline);
    // There is room for one waiter at a time. A notify() with nobody waiting is not lost, because
    // pred is checked before each wait.
    waiter_ = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiter_ = nullptr;
  }
  co_return true;
}

void RecordingSink::notify() {
  if (waiter_) waiter_->cancel();
}

std::shared_ptr<PiecesBody> PiecesBody::generated(std::uint64_t bytes, std::vector<std::string> first) {
  auto body = std::make_shared<PiecesBody>(std::move(first));
  body->generated_ = bytes;
  return body;
}

asio::awaitable<Result<std::string_view>> PiecesBody::read(Context ctx) {
  // Runs onRead from a destructor, so every way out of read() reports, errors included, and
  // bytesRead is already up to date.
  struct Notify {
    std::function<void()>& fn;
    ~Notify() {
      if (fn) fn();
    }
  } notify{onRead};
  if (ctx.done()) co_return fail(ctx.cause());
  if (pieces_.empty() && generated_ > 0) {
    static const std::string fill(64 * 1024, 'x');
    // The minimum is taken in 64 bits before narrowing; 100000 bytes go out as 65536 and then
    // 34464.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(generated_, fill.size()));
    generated_ -= n;
    bytesRead += n;
    co_return std::string_view(fill.data(), n);
  }
  if (pieces_.empty() && stallAtEnd) {
    co_await ctx.wait();
    co_return fail(ctx.cause());
  }
  if (pieces_.empty()) co_return std::string_view{};
  // current_ owns the bytes behind the returned view, which holds only until the next read.
  current_ = std::move(pieces_.front());
  pieces_.pop_front();
  bytesRead += current_.size();
  co_return std::string_view(current_);
}

std::shared_ptr<Running> start_do(const Proxy& proxy, Context ctx, std::string base, std::string method,
                                  std::string path, Headers headers, std::shared_ptr<net::BodySource> body,
                                  RecordingSink& sink) {
  auto running = std::make_shared<Running>();
  asio::co_spawn(ctx.executor(),
                 proxy.Do(ctx, std::move(base), std::move(method), std::move(path), std::move(headers),
                          std::move(body), sink),
                 [running, &sink](std::exception_ptr error, Outcome outcome) {
                   if (error) std::rethrow_exception(error);
                   // Stored before the notify, so a test waiting on done() sees the outcome when
                   // it wakes.
                   running->outcome = std::move(outcome);
                   sink.notify();
                 });
  return running;
}

}  // namespace harlune::proxy::test
