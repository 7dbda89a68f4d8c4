// The tunnel's two programs started as child processes on loopback, for the
// end-to-end tests and the benchmarks: harlune-relay with a configuration
// file, and harlune agents with configuration directories of their own,
// both printing JSON lines that the caller waits on.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run_binary.hpp"

namespace harlune::test {

// (key, value) pairs an output event must have; numbers match their decimal text.
using EventMatch = std::vector<std::pair<std::string, std::string>>;

// The JSON objects among a program's output lines.
std::vector<boost::json::object> json_events(std::string_view output);
bool event_matches(const boost::json::object& event, const EventMatch& match);
// The events of `process` so far that match.
std::vector<boost::json::object> events_of(const RunningBinary& process, const EventMatch& match);
// Waits until `process` printed at least `count` events that match.
::testing::AssertionResult wait_events(RunningBinary& process, const EventMatch& match, std::size_t count,
                                       std::chrono::milliseconds limit);

struct RelayProcess {
  std::unique_ptr<RunningBinary> process;
  std::string url;  // "http://127.0.0.1:<port>"; empty when it did not start
  std::uint16_t port = 0;
};

// Starts `binary` (harlune-relay) with the configuration file `config` on
// 127.0.0.1:`port` (0: any free port) and waits until it listens.
RelayProcess start_relay(const std::string& binary, const std::string& config, std::uint16_t port,
                         std::chrono::milliseconds limit, const RunOptions& options = {});

struct AgentLaunch {
  std::string dir;  // made if missing; holds cfg/config.json and serves as HOME
  std::string server;  // the relay's URL
  std::string name = "box";
  std::string machineID = "machine-1";
  std::string token;  // empty: anonymous
  std::vector<std::string> providers;  // model server URLs; discovery is limited to them
  bool json = true;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // of the whole run
  std::vector<std::string> extraArgs;  // appended to the command line
  bool dieWithParent = false;  // see RunOptions
};

// Starts `binary` (harlune) as `launch` says; it does not wait.
std::unique_ptr<RunningBinary> launch_agent(const std::string& binary, const AgentLaunch& launch);

// What an agent printed when it came online (JSON output).
struct OnlineAgent {
  std::string publicURL;
  std::string consumerToken;  // anonymous sessions only
};
// Waits for the agent's `nth` online event (1: the first) and reads it.
std::optional<OnlineAgent> wait_online(RunningBinary& agent, std::chrono::milliseconds limit, std::size_t nth = 1);

}  // namespace harlune::test
