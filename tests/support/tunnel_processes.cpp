/*
 * Starts the relay and agents as child processes and follows them through the JSON lines they
 * print. Output text is split into objects, the objects are filtered by key and value, and waiting
 * repeats this on new output until enough events match. Starting the relay and waiting for an
 * agent to come online both wait first, then read the details from the events printed so far.
 * Launching an agent writes its configuration before the process starts and returns at once.
 */
#include "support/tunnel_processes.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace harlune::test {

namespace bj = boost::json;

std::vector<bj::object> json_events(std::string_view output) {
  std::vector<bj::object> out;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    // Plain log lines are skipped here. A line that is cut off or malformed fails to parse below
    // and is dropped too, so output can be read while the process is still printing.
    if (!line.starts_with('{')) continue;
    auto parsed = json::parse(line);
    if (parsed && parsed->is_object()) out.push_back(std::move(parsed->as_object()));
  }
  return out;
}

bool event_matches(const bj::object& event, const EventMatch& match) {
  // Every pair must hold, so an empty match accepts any event.
  for (const auto& [key, value] : match) {
    const bj::value* got = event.if_contains(key);
    if (!got) return false;
    // Strings are compared without their quotes, other values by their JSON text: the number 8080
    // matches "8080", and true matches "true".
    const std::string text = got->is_string() ? std::string(got->get_string()) : json::write(*got);
    if (text != value) return false;
  }
  return true;
}

std::vector<bj::object> events_of(const RunningBinary& process, const EventMatch& match) {
  std::vector<bj::object> out;
  for (bj::object& e : json_events(process.out())) {
    if (event_matches(e, match)) out.push_back(std::move(e));
  }
  return out;
}

::testing::AssertionResult wait_events(RunningBinary& process, const EventMatch& match, std::size_t count,
                                       std::chrono::milliseconds limit) {
  std::string what = std::to_string(count) + " event(s) with";
  for (const auto& [k, v] : match) what += " " + k + "=" + v;
  // Only whole lines count, and each arrives once: parse what is new.
  std::size_t parsed = 0, found = 0;
  return process.wait_until(
      [&](std::string_view out, std::string_view) {
        // Stops at the last newline. For `{"a":1}\n{"b` the newline is at 7, so bytes 0 to 7 are
        // parsed, `parsed` becomes 8, and the half line is left for a later call.
        std::size_t end = out.rfind('\n');
        if (end == std::string_view::npos || end + 1 <= parsed) return found >= count;
        for (const bj::object& e : json_events(out.substr(parsed, end + 1 - parsed))) found += event_matches(e, match);
        parsed = end + 1;
        return found >= count;
      },
      limit, what);
}

RelayProcess start_relay(const std::string& binary, const std::string& config, std::uint16_t port,
                         std::chrono::milliseconds limit, const RunOptions& options) {
  RelayProcess relay;
  RunOptions opts = options;
  // A caller that sets any variable replaces this default whole, so it must pass PATH itself if
  // the relay needs it.
  if (opts.env.empty()) opts.env = {"PATH=/usr/bin:/bin"};
  relay.process = std::make_unique<RunningBinary>(
      binary, std::vector<std::string>{"--config", config, "--listen", "127.0.0.1:" + std::to_string(port), "--json"},
      opts);
  // On failure the process is still returned, with an empty url, so the caller can look at its
  // output.
  if (!wait_events(*relay.process, {{"event", "listening"}}, 1, limit)) return relay;
  auto listening = events_of(*relay.process, {{"event", "listening"}});
  const bj::value* url = listening.front().if_contains("url");
  if (!url || !url->is_string()) return relay;
  relay.url = std::string(url->get_string());
  relay.port = static_cast<std::uint16_t>(std::stoi(relay.url.substr(relay.url.rfind(':') + 1)));
  return relay;
}

std::unique_ptr<RunningBinary> launch_agent(const std::string& binary, const AgentLaunch& launch) {
  std::filesystem::create_directories(launch.dir + "/cfg");
  bj::object config{{"machineId", launch.machineID}};
  if (!launch.token.empty()) config["token"] = launch.token;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the agent starts.
  std::ofstream(launch.dir + "/cfg/config.json") << json::write(config);

  std::vector<std::string> args{"--no-discover", "--name", launch.name, "--server", launch.server};
  for (const std::string& url : launch.providers) {
    args.push_back("--provider");
    args.push_back(url);
  }
  if (launch.json) args.push_back("--json");
  args.insert(args.end(), launch.extraArgs.begin(), launch.extraArgs.end());
  RunOptions options{.env = {"HOME=" + launch.dir, "HARLUNE_CONFIG_DIR=" + launch.dir + "/cfg", "PATH=/usr/bin:/bin"},
                     .cwd = launch.dir,
                     .timeout = launch.timeout,
                     .dieWithParent = launch.dieWithParent};
  return std::make_unique<RunningBinary>(binary, args, options);
}

std::optional<OnlineAgent> wait_online(RunningBinary& agent, std::chrono::milliseconds limit, std::size_t nth) {
  EventMatch online{{"event", "online"}};
  if (!wait_events(agent, online, nth, limit)) return std::nullopt;
  auto events = events_of(agent, online);
  // `nth` must be at least 1: with 0 the index wraps round and at() throws.
  const bj::object& e = events.at(nth - 1);
  OnlineAgent out;
  // A missing or non-string field leaves its member empty; the agent still counts as online.
  if (const bj::value* url = e.if_contains("publicUrl"); url && url->is_string()) out.publicURL = url->get_string();
  if (const bj::value* token = e.if_contains("consumerToken"); token && token->is_string()) {
    out.consumerToken = token->get_string();
  }
  return out;
}

}  // namespace harlune::test
