/*
 * Passes cancellation down a tree of shared states. A child holds its parent strongly while the
 * parent lists its children weakly, so a state unlinks itself when it is destroyed. Explicit
 * cancels, deadline timers and SIGINT or SIGTERM all arrive at State::end, which runs the
 * callbacks and then ends the children. Nothing here locks, so one tree must not be used from
 * several threads at once.
 */
#include "base/context.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "base/signal_restart.hpp"

namespace harlune {

Error context_canceled() {
  static const Error err = Error::with(CanceledKind{}, "context canceled");
  return err;
}

Error deadline_exceeded() {
  static const Error err = Error::with(TimeoutKind{}, "context deadline exceeded");
  return err;
}

struct Context::State {
  asio::any_io_executor executor;
  std::shared_ptr<State> parent;  // keeps the parent alive while a child exists
  // Valid only when parent is set; lets the destructor unlink this state without a search, since
  // list iterators survive changes to the siblings.
  std::list<std::weak_ptr<State>>::iterator inParent;
  std::list<std::weak_ptr<State>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t nextId = 1;
  std::optional<asio::steady_timer> deadline;
  bool done = false;
  Error cause;

  ~State() {
    if (parent) parent->children.erase(inParent);
  }

  // The first cause wins, as later calls return at once. Done and cause are set before the
  // callbacks run, so a child made inside a callback is born ended with the same cause.
  void end(Error why) {
    if (done) return;
    done = true;
    cause = std::move(why);
    if (deadline) deadline->cancel();
    // Detach everything first: callbacks may create, cancel or drop contexts.
    auto fired = std::move(callbacks);
    callbacks.clear();
    // Strong references keep the children alive through the callbacks, and the separate vector
    // keeps the walk valid when a callback adds or drops a child and so changes the list.
    std::vector<std::shared_ptr<State>> kids;
    for (auto& weak : children) {
      if (auto kid = weak.lock()) kids.push_back(std::move(kid));
    }
    for (auto& [id, fn] : fired) fn();
    for (auto& kid : kids) kid->end(cause);
  }
};

Context Context::root(asio::any_io_executor executor) {
  auto s = std::make_shared<State>();
  s->executor = std::move(executor);
  return Context(std::move(s));
}

Context Context::child() const {
  auto s = std::make_shared<State>();
  s->executor = s_->executor;
  s->parent = s_;
  s->inParent = s_->children.insert(s_->children.end(), s);
  if (s_->done) s->end(s_->cause);
  return Context(std::move(s));
}

Context Context::with_deadline(Clock::time_point deadline, Error cause) const {
  Context c = child();
  if (c.done()) return c;
  if (!cause) cause = deadline_exceeded();
  c.s_->deadline.emplace(c.s_->executor, deadline);
  // The handler holds the state weakly, so a pending deadline does not keep a dropped context
  // alive.
  std::weak_ptr<State> weak = c.s_;
  c.s_->deadline->async_wait([weak, cause](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->end(cause);
  });
  return c;
}

Context Context::with_timeout(Clock::duration timeout, Error cause) const {
  return with_deadline(Clock::now() + timeout, std::move(cause));
}

void Context::cancel(Error cause) const {
  s_->end(cause ? std::move(cause) : context_canceled());
}

bool Context::done() const { return s_->done; }
Error Context::cause() const { return s_->cause; }
asio::any_io_executor Context::executor() const { return s_->executor; }

Context::Subscription Context::on_done(std::function<void()> fn) const {
  Subscription sub;
  // Posted rather than called here, so fn does not run inside on_done and the caller can still
  // stop it: reset() clears the shared flag that the posted handler tests.
  if (s_->done) {
    sub.posted_ = std::make_shared<bool>(true);
    asio::post(s_->executor, [live = sub.posted_, fn = std::move(fn)] {
      if (*live) fn();
    });
    return sub;
  }
  sub.state_ = s_;
  sub.id_ = s_->nextId++;
  s_->callbacks.emplace_back(sub.id_, std::move(fn));
  return sub;
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)), posted_(std::move(o.posted_)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
    posted_ = std::move(o.posted_);
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

// Covers both kinds of subscription: a registered callback is erased by id, unless its context is
// gone, and a posted one is disarmed through its flag. Ids start at 1, so the 0 of an empty
// subscription matches nothing.
void Context::Subscription::reset() {
  if (auto s = state_.lock()) {
    std::erase_if(s->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  state_.reset();
  id_ = 0;
  if (posted_) *posted_ = false;
  posted_.reset();
}

asio::awaitable<bool> Context::sleep(Clock::duration d) const {
  if (done()) co_return false;
  asio::steady_timer timer(s_->executor, d);
  auto [ec] = co_await run([&](auto token) { return timer.async_wait(token); });
  // The context may end between the timer's expiry and this line, so an expired timer alone does
  // not count as a full sleep.
  co_return !ec && !done();
}

asio::awaitable<void> Context::wait() const {
  if (done()) co_return;
  asio::steady_timer timer(s_->executor, asio::steady_timer::time_point::max());
  co_await run([&](auto token) { return timer.async_wait(token); });
}

struct SignalContext::Impl {
  explicit Impl(asio::any_io_executor ex) : signals(std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM)) {}
  std::shared_ptr<asio::signal_set> signals;
};

namespace {
// Keeps a wait armed on the set: the first signal cancels the context, later
// ones are swallowed so a second Ctrl-C does not kill a clean shutdown.
// A signal that arrives just before the SignalContext is destroyed completes
// the wait successfully, and cancelling the set cannot take back a completion
// already queued: its handler may run after the set is gone, so it holds the
// set only weakly.
void armSignals(const std::shared_ptr<asio::signal_set>& set, Context ctx) {
  set->async_wait([weak = std::weak_ptr<asio::signal_set>(set), ctx](const boost::system::error_code& ec, int signo) {
    auto alive = weak.lock();
    if (ec || !alive) return;  // the set was cancelled or destroyed
    ctx.cancel(Error::with(SignalKind{signo}, signo == SIGINT ? "interrupted" : "terminated"));
    // One wait delivers one signal, so it is armed again; further cancels change nothing because
    // the context is already done.
    armSignals(alive, ctx);
  });
}
}  // namespace

SignalContext::SignalContext(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(executor)), ctx_(Context::root(executor)) {
  // Comes after impl_ is built, when its signal_set has already registered both signals.
  restart_calls_after(SIGINT);
  restart_calls_after(SIGTERM);
  armSignals(impl_->signals, ctx_);
}

SignalContext::~SignalContext() {
  boost::system::error_code ignored;
  impl_->signals->cancel(ignored);
  impl_->signals->clear(ignored);
}

}  // namespace harlune
