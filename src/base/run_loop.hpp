// Runs a program's main coroutine on its event loop until it finishes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <iosfwd>

#include "base/context.hpp"

namespace harlune {

namespace asio = boost::asio;

// Runs `task` on `io` until it finishes and returns its result, the exit
// code. The loop stops with the task, so waits still armed (a signal set)
// do not keep it alive. No exception is expected from a task; one that
// escapes is reported on `err` as "error: ..." and gives 1, rather than
// ending the process.
int run_on_loop(asio::io_context& io, asio::awaitable<int> task, std::ostream& err);

// A program's main: runs on `io`, as run_on_loop does, the task that `start`
// makes from a context that ends on SIGINT or SIGTERM. `start` is called
// once and lives until the task has finished, so a coroutine lambda may
// capture by reference.
int run_until_signal(asio::io_context& io, const std::function<asio::awaitable<int>(Context)>& start,
                     std::ostream& err);

}  // namespace harlune
