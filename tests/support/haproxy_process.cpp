#include "support/haproxy_process.hpp"

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "base/context.hpp"
#include "net/http_client.hpp"
#include "support/async_test.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_fetch.hpp"

namespace harlune::test {

namespace {

using namespace std::chrono_literals;

// How often Start asks HAProxy whether it is ready, and how long one answer
// may take.
constexpr std::chrono::milliseconds kHaproxyPoll = 50ms;
constexpr std::chrono::milliseconds kHaproxyAsk = 2s;

asio::awaitable<void> haproxyPause(Context ctx) { co_await ctx.sleep(kHaproxyPoll); }

}  // namespace

std::string haproxy_config(std::uint16_t port, const std::vector<std::uint16_t>& backends) {
  // Checks every 300 ms, a node is out after two failures and back after one
  // success: a killed node leaves the rotation within a second. Meanwhile a
  // refused connection is retried on another node (redispatch on every
  // retry), so neither callers nor reconnecting agents notice. Upgraded
  // WebSockets live under `timeout tunnel`, not the client and server ones.
  std::string c =
      "global\n"
      "  nbthread 1\n"
      "  maxconn 256\n"
      "  log stderr format raw local0 info\n"
      "\n"
      "defaults\n"
      "  mode http\n"
      "  log global\n"
      "  option httplog\n"
      "  timeout connect 1s\n"
      "  timeout client 60s\n"
      "  timeout server 60s\n"
      "  timeout tunnel 1h\n"
      "  timeout check 2s\n"
      "  retries 3\n"
      "  option redispatch 1\n"
      "\n"
      "frontend callers\n"
      "  bind 127.0.0.1:" +
      std::to_string(port) +
      "\n"
      "  monitor-uri " +
      std::string(kHaproxyReadyPath) +
      "\n"
      "  acl nodes_missing nbsrv(nodes) lt " +
      std::to_string(backends.size()) +
      "\n"
      "  monitor fail if nodes_missing\n"
      "  default_backend nodes\n"
      "\n"
      "backend nodes\n"
      "  balance roundrobin\n"
      "  option httpchk\n"
      "  http-check send meth GET uri /readyz\n"
      "  http-check expect status 200\n"
      "  default-server check inter 300ms fall 2 rise 1\n";
  for (std::size_t i = 0; i < backends.size(); ++i) {
    c += "  server node" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(backends[i]) + "\n";
  }
  return c;
}

HaproxyProcess::~HaproxyProcess() = default;

std::string HaproxyProcess::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

::testing::AssertionResult HaproxyProcess::Start(const HaproxySetup& setup, std::chrono::milliseconds limit) {
  if (setup.binary.empty()) {
    return ::testing::AssertionFailure() << "haproxy was not found when the tests were configured (install the "
                                            "haproxy package and configure again)";
  }
  port_ = setup.port != 0 ? setup.port : refused_port();
  {
    std::ofstream file(setup.configPath);
    file << haproxy_config(port_, setup.backends);
    if (!file.flush()) return ::testing::AssertionFailure() << "cannot write " << setup.configPath;
  }
  RunOptions options{.env = {"PATH=/usr/bin:/bin"}, .timeout = std::chrono::hours(1), .dieWithParent = true};
  process_ = std::make_unique<RunningBinary>(setup.binary, std::vector<std::string>{"-db", "-f", setup.configPath},
                                             options);
  if (process_->pid() < 0) return ::testing::AssertionFailure() << "cannot start " << setup.binary;

  // Nothing tells the outside when HAProxy has bound its port and counted
  // its backends: it is asked, at a short interval, under the limit.
  asio::io_context io;
  net::HttpClient client(io.get_executor());
  Context root = Context::root(io.get_executor());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fetched last;
  for (;;) {
    net::HttpRequest request;
    request.url = URL() + std::string(kHaproxyReadyPath);
    auto got = run_async(io, fetch_all(client, root.with_timeout(kHaproxyAsk), std::move(request)), 2 * kHaproxyAsk);
    if (got) last = std::move(*got);
    if (last.status == 200) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) break;
    run_async(io, haproxyPause(root), 10 * kHaproxyPoll);
  }
  return ::testing::AssertionFailure() << "HAProxy did not become ready on " << URL() << "; last answer "
                                       << last.status << " " << last.body << " " << last.error.message()
                                       << "\nits output: " << process_->err() << process_->out();
}

}  // namespace harlune::test
