#include "base/run_loop.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <ostream>

namespace harlune {

int run_on_loop(asio::io_context& io, asio::awaitable<int> task, std::ostream& err) {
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

}  // namespace harlune
