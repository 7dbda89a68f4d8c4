// A real redis-server for tests, run as a child process on a free loopback
// port with no persistence and its files in a temporary directory. It dies
// with the test process even when the test crashes (the kernel kills it when
// the thread that started it ends), and its output goes to a log file there,
// never to inherited pipes. Test-thread only.
//
//   test::RedisServer redis;
//   ASSERT_TRUE(redis.Start());
//   ... redis.url() ...
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace harlune::test {

struct RedisServerOptions {
  std::string password;  // --requirepass when set (letters and digits: url() does not encode it)
  // Also serve TLS on tls_port(), with test_server_identity() (localhost and
  // 127.0.0.1, signed by test_ca()); clients present no certificate.
  bool tls = false;
  std::vector<std::string> extraArgs;  // more "--name", "value" arguments
  // How long Start waits for the server to answer, and Stop for it to exit.
  std::chrono::milliseconds startLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds stopLimit{std::chrono::seconds(5)};
};

class RedisServer {
 public:
  // Picks the ports; Start starts the server.
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();  // Stop
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server on port() (again after Stop or Kill: same ports, empty
  // data) and waits until it answers a PING. Fails, with the server's log,
  // when it could not be started or did not answer within startLimit.
  ::testing::AssertionResult Start();
  // SIGTERM, then SIGKILL once stopLimit passed; reaps the child. Does
  // nothing when it is not running.
  void Stop();
  // SIGKILL at once, as a crash would; reaps the child.
  void Kill();
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tlsPort_; }  // 0 without TLS
  // "redis://127.0.0.1:<port>", with ":<password>@" when one is required.
  std::string url() const;
  // "rediss://127.0.0.1:<tls port>?ca=<the test CA's file>", likewise.
  std::string tls_url() const;
  // The test CA's certificate as a file.
  std::string ca_file() const { return dir_.file("ca.pem"); }
  // What the server printed so far.
  std::string log() const;

 private:
  void killAndReap();

  RedisServerOptions options_;
  TempDir dir_;
  std::string program_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  int pid_ = -1;
};

}  // namespace harlune::test
