// The fixture of the connect-loop tests: Client::Run on the loop thread
// against the fake tunnel server (WebSocket side and HTTP API), with a
// backoff wait that records each delay and returns only when the test lets
// it, and clocks the test moves by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tunnel_fixture.hpp"

namespace harlune::tunnel::testing {

// Client::Sleep for tests: records the delay asked for, then waits until the
// test releases it (true) or the run's context ends (false).
class GatedSleep {
 public:
  explicit GatedSleep(harlune::test::LoopThread& loop) : loop_(loop) {}
  // The function to put in Client::Sleep.
  std::function<asio::awaitable<bool>(Context, std::chrono::nanoseconds)> fn();

  // Waits until at least `n` delays were asked for; the delays so far.
  std::vector<std::chrono::nanoseconds> wait(std::size_t n);
  std::vector<std::chrono::nanoseconds> delays() const;
  // Lets the current (or the next) wait end as if its time had passed.
  void release();

 private:
  struct Loop;  // loop-thread state
  harlune::test::LoopThread& loop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> delays_;
  std::shared_ptr<Loop> onLoop_;
};

class ConnectTest : public TunnelTest {
 protected:
  ConnectTest();
  ~ConnectTest() override;

  // Starts client.Run; its error comes from result().
  void startRun();
  void startRun(Client& which);
  // The error Run returned; a made-up one when it did not return in time.
  Error result(std::chrono::milliseconds limit = harlune::test::kFakeWait);
  // True when Run has returned within `wait`.
  bool returned(std::chrono::milliseconds wait);
  // The user stops the agent.
  void stop();

  // Moves the steady clock the client times connections with, and the wall
  // clock of anonymous expiry.
  void advance(std::chrono::nanoseconds d);

  // The fields the fixture's client has, for another client (a restart).
  void configure(Client& other);

  // The FatalError Run ended with; fails the test when there is none.
  std::optional<FatalError> fatalResult();

  harlune::test::TempDir dir;
  GatedSleep sleeps{loop};
  std::atomic<std::int64_t> shift{0};  // nanoseconds added to both clocks

 private:
  struct Running {
    std::optional<Context> ctx;  // loop thread only
    std::shared_ptr<std::promise<Error>> done = std::make_shared<std::promise<Error>>();
    std::shared_future<Error> result = done->get_future().share();
  };
  std::vector<std::shared_ptr<Running>> running;
};

}  // namespace harlune::tunnel::testing
