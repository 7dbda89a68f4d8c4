// Discovery scan timings. Prints figures; never fails.
//
//   1. A default scan (the eight well-known ports on 127.0.0.1) with nothing
//      listening: refused connections must not wait for time-outs.
//   2. A scan of 100 manual providers that all answer as OpenAI servers.
//   3. A scan with one candidate that never answers among answering ones:
//      each of its probes waits out the 1.5-second request limit, so the scan
//      ends at that candidate's 6-second deadline, with the others published.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "discovery/candidates.hpp"
#include "discovery/manager.hpp"
#include "support/fake_model_servers.hpp"

namespace {

using namespace harlune;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs one scan to completion on `io`; its wall time in milliseconds. The
// loop is stopped when the scan returns: the client's idle connections keep
// timers pending that would otherwise hold run() for their idle time-out.
double timedScan(asio::io_context& io, discovery::Manager& m, Context ctx) {
  double elapsed = -1;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto start = Clock::now();
        co_await m.Scan(ctx);
        elapsed = ms(Clock::now() - start);
        io.stop();
      },
      asio::detached);
  io.run();
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The well-known ports something listens on here: their scans are not
// refused connections.
std::vector<int> busyWellKnownPorts() {
  std::vector<int> busy;
  asio::io_context io;
  for (const auto& row : discovery::WellKnownPorts) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(row.port)}, ec);
    if (!ec) busy.push_back(row.port);
  }
  return busy;
}

void defaultScan() {
  std::printf("== default scan, nothing listening (goal: median < 20 ms)\n");
  if (auto busy = busyWellKnownPorts(); !busy.empty()) {
    std::printf("   note: something listens on this machine's port(s)");
    for (int p : busy) std::printf(" %d", p);
    std::printf("; those are probed for real\n");
  }
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  discovery::Options opts;
  opts.Host = "127.0.0.1";
  auto m = discovery::NewManager(io.get_executor(), opts);
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) runs.push_back(timedScan(io, *m, ctx));
  std::printf("   median %.2f ms, min %.2f ms, max %.2f ms over %zu scans; %zu provider(s) found\n", median(runs),
              *std::min_element(runs.begin(), runs.end()), *std::max_element(runs.begin(), runs.end()), runs.size(),
              m->Providers()->size());
}

void hundredOpenAI() {
  std::printf("== 100 manual providers, all OpenAI servers (goal: median < 300 ms)\n");
  std::vector<std::unique_ptr<test::FakeModelServer>> servers;
  discovery::Options opts;
  opts.NoDiscover = true;
  for (int i = 0; i < 100; ++i) {
    servers.push_back(std::make_unique<test::FakeModelServer>(test::openai_spec({"model-a", "model-b", "model-c"})));
    opts.Manual.push_back(servers.back()->base_url());
  }
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  auto m = discovery::NewManager(io.get_executor(), opts);
  const double first = timedScan(io, *m, ctx);
  std::vector<double> runs;
  for (int i = 0; i < 11; ++i) runs.push_back(timedScan(io, *m, ctx));
  std::printf("   first scan %.1f ms (new connections); median %.1f ms, max %.1f ms over %zu scans; %zu published\n",
              first, median(runs), *std::max_element(runs.begin(), runs.end()), runs.size(), m->Providers()->size());
}

void oneSilent() {
  const double limit = std::chrono::duration<double, std::milli>(discovery::CandidateDeadlineFactor *
                                                                 discovery::DefaultProbeTimeout).count();
  std::printf("== one candidate never answers (goal: ends by its %.0f ms deadline + 10%%, answering ones published)\n",
              limit);
  test::FakeModelServer silent(test::fault_spec(test::ModelServerSpec::Fault::NoAnswer));
  test::FakeModelServer ollama(test::ollama_spec({"llama3:8b"}, {"llama3:8b"}));
  test::FakeModelServer openai(test::openai_spec({"gpt-oss"}));
  discovery::Options opts;
  opts.NoDiscover = true;
  opts.Manual = {silent.base_url(), ollama.base_url(), openai.base_url()};
  asio::io_context io;
  Context ctx = Context::root(io.get_executor());
  auto m = discovery::NewManager(io.get_executor(), opts);
  for (int i = 0; i < 3; ++i) {
    const double t = timedScan(io, *m, ctx);
    std::printf("   scan %d: %.1f ms (%s the deadline + 10%%), %zu of 2 answering servers published\n", i + 1, t,
                t <= 1.1 * limit ? "within" : "beyond", m->Providers()->size());
  }
}

}  // namespace

int main() {
  defaultScan();
  hundredOpenAI();
  oneSilent();
  return 0;
}
