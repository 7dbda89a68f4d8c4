// HAProxy as a child process on loopback, in front of a fleet of relay nodes
// as a real deployment puts it: one listener on 127.0.0.1 whose HTTP
// requests and WebSocket upgrades go round-robin to the nodes' public
// listeners, each node health-checked with GET /readyz and left out while it
// fails. A connection refused by a dead node is tried again on another.
//
//   HaproxyProcess proxy;
//   ASSERT_TRUE(proxy.Start({.binary = ..., .configPath = ..., .backends = {p1, p2, p3}}, 30s));
//   ... callers and agents use proxy.URL() ...
//
// The process runs in the foreground (-db) under RunOptions::dieWithParent;
// its warnings and its one log line per request are kept as its standard
// error (process().err()), never mixed into the test's output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.hpp"

namespace harlune::test {

struct HaproxySetup {
  std::string binary;      // the haproxy program
  std::string configPath;  // where its configuration file is written
  std::uint16_t port = 0;  // its listener on 127.0.0.1; 0: a free port
  std::vector<std::uint16_t> backends;  // the nodes' public ports on 127.0.0.1
};

// The path HAProxy answers itself: 200 while every backend passes its
// health check, 503 otherwise.
inline constexpr std::string_view kHaproxyReadyPath = "/haproxy-ready";

// The configuration text for a listener on 127.0.0.1:`port` before `backends`.
std::string haproxy_config(std::uint16_t port, const std::vector<std::uint16_t>& backends);

class HaproxyProcess {
 public:
  HaproxyProcess() = default;
  ~HaproxyProcess();  // kills and reaps HAProxy
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

  // Writes the configuration and starts HAProxy, then waits until it answers
  // kHaproxyReadyPath with 200 (it listens and sees every backend up). Fails
  // with HAProxy's output when that does not happen within `limit`.
  ::testing::AssertionResult Start(const HaproxySetup& setup, std::chrono::milliseconds limit);

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;
  // The running process (for its output); Start must have been called.
  RunningBinary& process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<RunningBinary> process_;
};

}  // namespace harlune::test
