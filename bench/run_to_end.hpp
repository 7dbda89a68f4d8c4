// Running one benchmark step on the loop to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

namespace harlune::bench {

// Runs `task` on `io` until it returns. Not io.run(): pooled idle
// connections keep timers on the loop long after the work is done.
template <class Task>
void runToEnd(boost::asio::io_context& io, Task task) {
  bool done = false;
  io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { done = true; });
  while (!done && io.run_one() > 0) {
  }
}

}  // namespace harlune::bench
