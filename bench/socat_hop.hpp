// A plain forwarding hop on loopback: socat copying bytes between a
// listening port and an upstream port with 1 MiB buffers, one forked child
// per connection. The floor a relaying program is measured against: all
// such a hop does is move bytes, with no parsing and no framing.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/process_stats.hpp"
#include "support/run_binary.hpp"

namespace harlune::bench {

inline constexpr const char* kSocat = "/usr/bin/socat";

class SocatHop {
 public:
  // Listens on a free loopback port and forwards to 127.0.0.1:`upstream`;
  // ok() says whether it came up.
  explicit SocatHop(std::uint16_t upstream) : port_(test::refused_port()) {
    test::RunOptions options{.env = {"PATH=/usr/bin:/bin"}, .timeout = std::chrono::hours(2)};
    process_ = std::make_unique<test::RunningBinary>(
        kSocat,
        std::vector<std::string>{"-b", "1048576",
                                 "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "TCP:127.0.0.1:" + std::to_string(upstream)},
        options);
    ok_ = waitListening();
    if (!ok_) std::printf("   socat did not listen on port %u: %s\n", unsigned(port_), process_->err().c_str());
  }

  bool ok() const { return ok_; }
  // CPU the hop has taken: the listener's and that of every connection's
  // child that has ended and been waited for.
  double cpu() const {
    return test::cpu_seconds(process_->pid()).value_or(0) +
           test::waited_children_cpu_seconds(process_->pid()).value_or(0);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

 private:
  // socat prints nothing once it listens: a connection that is accepted
  // says so (the forked child it makes then ends with the connection).
  bool waitListening() {
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port_);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(at, ec);
      if (!ec) return true;
      if (process_->pid() < 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::uint16_t port_;
  std::unique_ptr<test::RunningBinary> process_;
  bool ok_ = false;
};

}  // namespace harlune::bench
