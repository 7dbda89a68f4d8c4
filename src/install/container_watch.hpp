// Watching a runner's container while the installer waits for its server:
// a container that stopped (or that Docker keeps restarting because it
// exits, as llama-server does for a model repository that does not exist)
// will not answer, and waiting out the full time limit would only hide why.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "install/executor.hpp"

namespace harlune::install {

// How many of the container's last log lines an error quotes.
inline constexpr int kContainerLogLines = 20;

struct ContainerWatch {
  explicit ContainerWatch(std::string name) : Name(std::move(name)) {}

  std::string Name;

  // Asks Docker for the container's state. An error when it has stopped,
  // or restarted since the first check, quoting its last log lines; empty
  // while it runs or when Docker gives no answer.
  asio::awaitable<Error> Check(Executor& exec, Context ctx);

 private:
  std::optional<long> restarts;  // the restart count seen first
};

}  // namespace harlune::install
