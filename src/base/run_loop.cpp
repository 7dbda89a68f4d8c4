/*
 * Spawns the task with a completion handler that records its outcome and stops the loop, then
 * blocks in io.run() and returns the recorded code.
 */
#include "base/run_loop.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <ostream>

namespace harlune {

int run_on_loop(asio::io_context& io, asio::awaitable<int> task, std::ostream& err) {
  // Stays 1 when the task throws or the loop ends before the handler has run.
  int code = 1;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, int result) {
    io.stop();
    if (!failure) {
      code = result;
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      err << "error: " << e.what() << "\n";
    } catch (...) {
      err << "error: unexpected failure\n";
    }
  });
  io.run();
  return code;
}

int run_until_signal(asio::io_context& io, const std::function<asio::awaitable<int>(Context)>& start,
                     std::ostream& err) {
  // Lives in this frame so that it outlasts the run.
  SignalContext signals(io.get_executor());
  return run_on_loop(io, start(signals.context()), err);
}

}  // namespace harlune
