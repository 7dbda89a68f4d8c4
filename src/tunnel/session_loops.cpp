// The session's background tasks: the hello watchdog, heartbeats, metrics,
// provider reports and the drain.
#include "discovery/manager.hpp"
#include "metrics/collector.hpp"
#include "tunnel/session.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

using Millis = std::chrono::milliseconds;

asio::awaitable<void> session::watchdog() {
  const bool elapsed = co_await ctx.sleep(ackTimeout);
  if (elapsed && !acked) fail(timeout_error("timed out waiting for hello_ack"));
}

asio::awaitable<void> session::heartbeatLoop() {
  for (;;) {
    // Read anew each round: hello_ack may have changed it.
    if (!co_await ctx.sleep(Millis(hbInterval))) co_return;
    Error err = co_await conn->ping(ctx, c.timing.pongWait);
    if (!err) continue;
    if (ctx.done()) co_return;
    fail(wrap(err, "heartbeat failed (connection lost)"));
    co_return;
  }
}

asio::awaitable<void> session::metricsLoop() {
  for (;;) {
    protocol::Metrics sample = co_await c.Metrics->Sample(ctx);
    if (co_await sendJSON(ctx, sample)) co_return;
    if (!co_await ctx.sleep(Millis(metricsInterval))) co_return;
  }
}

asio::awaitable<void> session::providersLoop() {
  if (!c.Discovery) {
    protocol::Providers none;
    co_await sendJSON(ctx, none);
    co_return;
  }
  discovery::Subscription changes = c.Discovery->Subscribe();  // ends with this frame
  if (co_await sendJSON(ctx, c.providersMsg())) co_return;
  for (;;) {
    if (!co_await changes.Wait(ctx)) co_return;
    if (co_await sendJSON(ctx, c.providersMsg())) co_return;
    c.UI->Providers(UIProviders(*c.Discovery->Providers()));
  }
}

void session::beginDrain() {
  if (c.draining) return;
  c.draining = true;
  c.UI->State("draining", "server asked to finish in-flight requests");
  // Counted with the loops so that run() waits for it: once the session
  // context ends its sleep wakes at once, so the wait costs nothing, and the
  // task can never reach a client that is gone.
  spawn(loops, drainTask());
}

asio::awaitable<void> session::drainTask() {
  for (;;) {
    if (c.inflight <= 0 || ctx.done()) break;
    if (!co_await ctx.sleep(c.timing.drainPoll)) break;
  }
  protocol::Bye bye;
  bye.Reason = std::string(protocol::kByeDrained);
  co_await sendJSON(ctx, bye);  // a failed write has ended the session already
  c.draining = false;
  fail(errDrainedByServer());
}

}  // namespace harlune::tunnel
