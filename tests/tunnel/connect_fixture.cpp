/*
 * Drives Client::Run from the test thread while the client itself runs on the loop thread.
 * Configuring a client swaps in a gated backoff wait and two clocks that share one shift, so tests
 * move time without sleeping. Each run is a coroutine whose error reaches the test through a
 * promise. Recorded delays cross threads under a mutex, while the gate's own state stays on the
 * loop thread and needs no lock.
 */
#include "connect_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/event.hpp"
#include "metrics/collector.hpp"

namespace harlune::tunnel::testing {

struct GatedSleep::Loop {
  int permits = 0;               // releases that came before their wait
  std::shared_ptr<Event> waiting;  // the wait in progress
};

std::function<asio::awaitable<bool>(Context, std::chrono::nanoseconds)> GatedSleep::fn() {
  // Each call makes new state, so after configure() on a second client, release() acts on that
  // client's waits and no longer on those of the first.
  onLoop_ = std::make_shared<Loop>();
  return [this, state = onLoop_](Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    {
      // The lock ends with this block: held across the co_await below, it would stop the test
      // thread from reading the delays.
      std::lock_guard lock(mu_);
      delays_.push_back(d);
    }
    cv_.notify_all();
    if (ctx.done()) co_return false;
    if (state->permits > 0) {
      --state->permits;
      co_return true;
    }
    auto gate = std::make_shared<Event>(ctx.executor());
    state->waiting = gate;
    const bool passed = co_await gate->wait(ctx);
    // Cleared so that a later release() is kept as a permit and not spent on a finished wait.
    state->waiting.reset();
    co_return passed;
  };
}

std::vector<std::chrono::nanoseconds> GatedSleep::wait(std::size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, harlune::test::kFakeWait, [&] { return delays_.size() >= n; })) {
    // A timeout fails the test but still returns the delays recorded so far.
    ADD_FAILURE() << "the client asked for " << delays_.size() << " backoff waits, not " << n;
  }
  return delays_;
}

std::vector<std::chrono::nanoseconds> GatedSleep::delays() const {
  std::lock_guard lock(mu_);
  return delays_;
}

void GatedSleep::release() {
  loop_.call([state = onLoop_] {
    if (state->waiting) {
      state->waiting->set();
    } else {
      ++state->permits;
    }
  });
}

ConnectTest::ConnectTest() { configure(client); }

ConnectTest::~ConnectTest() {
  // Runs still going use the client, the gate and the clocks, so they must end before those
  // members are destroyed.
  for (auto& r : running) {
    if (r->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) continue;
    // The context belongs to the loop thread, so it is cancelled there.
    loop.call([&] { r->ctx->cancel(); });
    if (r->result.wait_for(harlune::test::kFakeWait) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return after its context was cancelled";
    }
  }
}

void ConnectTest::configure(Client& other) {
  // The fixture's own client already has these fields; another client gets copies, but a metrics
  // collector of its own.
  if (&other != &client) {
    other.Cfg = client.Cfg;
    other.Version = client.Version;
    other.UI = client.UI;
    other.timing = client.timing;
    other.Metrics = metrics::NewCollector();
    other.Metrics->tools.env = [](std::string_view) { return std::string(); };
  }
  // Delays of 0.5 s, 1 s, 2 s, ... without jitter.
  other.Backoff = tunnel::Backoff{std::chrono::seconds(1), std::chrono::seconds(30), [] { return 0.0; }, 0};
  other.Sleep = sleeps.fn();
  other.StatePath = dir.file("config/anon-session.json");
  other.timing.monotonic = [this] {
    // The function holds `this`, so a configured client must not run after the fixture is gone.
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(shift.load());
  };
  other.timing.now = [this] {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(shift.load()));
  };
}

void ConnectTest::startRun() { startRun(client); }

void ConnectTest::startRun(Client& which) {
  auto r = std::make_shared<Running>();
  running.push_back(r);
  loop.call([&] {
    r->ctx = Context::root(loop.executor());
    // The lambda takes its inputs as parameters because those live in the coroutine's frame;
    // captures would die with the temporary lambda. The client is still a reference and must
    // outlive the run.
    asio::co_spawn(
        loop.io(),
        [](Client& c, Context ctx, std::shared_ptr<std::promise<Error>> done) -> asio::awaitable<void> {
          Error err = co_await c.Run(ctx);
          done->set_value(err);
        }(which, *r->ctx, r->done),
        asio::detached);
  });
}

Error ConnectTest::result(std::chrono::milliseconds limit) {
  if (running.empty()) return Error::make("no run was started");
  auto& r = *running.back();
  if (r.result.wait_for(limit) != std::future_status::ready) return Error::make("Run did not return in time");
  // The future is shared, so the result can be read again and the destructor can still test it.
  return r.result.get();
}

bool ConnectTest::returned(std::chrono::milliseconds wait) {
  return !running.empty() && running.back()->result.wait_for(wait) == std::future_status::ready;
}

void ConnectTest::stop() {
  // Acts on the run started last, so there must be one.
  auto r = running.back();
  loop.call([&] { r->ctx->cancel(); });
}

void ConnectTest::advance(std::chrono::nanoseconds d) { shift += d.count(); }

std::optional<FatalError> ConnectTest::fatalResult() {
  Error err = result();
  const auto* f = err.as<FatalError>();
  if (!f) {
    ADD_FAILURE() << "Run ended without a FatalError: " << (err ? err.message() : "no error");
    return std::nullopt;
  }
  EXPECT_EQ(err.message(), f->Message) << "the start command shows the message alone";
  return *f;
}

}  // namespace harlune::tunnel::testing
