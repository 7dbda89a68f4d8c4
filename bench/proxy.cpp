// Request proxy throughput and cost. Prints figures; never fails.
//
//   1. A 1 GiB response streamed from a loopback server through Proxy.Do into
//      a sink that only counts bytes, against the same download through the
//      HTTP client directly, in one run (goal: proxied / direct <= 1.1; peak
//      RSS <= 24 MiB).
//   2. 64 concurrent proxied streams of 2,000 small server-sent events each
//      (goal: under 1 CPU second per 100,000 events on the proxy's thread).
//   3. Small requests one after another over pooled connections, proxied and
//      direct: the proxy's own cost per request (for information; run under
//      qemu-mips-static it compares the MIPS build with the native one).
//
// The loopback server runs on a thread of this process: the peak RSS holds
// its buffers too, and its CPU time is shown apart from the proxy's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "proxy/proxy.hpp"
#include "run_to_end.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_streaming_server.hpp"

namespace {

using namespace harlune;
using bench::runToEnd;
using Clock = std::chrono::steady_clock;

// The large response; `bench_proxy <MiB>` picks another size.
std::uint64_t kBigBody = 1ull << 30;
constexpr int kStreams = 64;
constexpr int kEventsPerStream = 2000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident set of the process so far, in MiB (VmHWM).
double peakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Counts what reaches it and nothing more.
class CountingSink final : public proxy::Sink {
 public:
  std::uint64_t bytes = 0;
  std::uint64_t writes = 0;
  bool ended = false;
  std::string failure;

  asio::awaitable<Error> End() override {
    ended = true;
    co_return Error{};
  }
  asio::awaitable<void> Fail(std::string code, std::string message) override {
    failure = code + ": " + message;
    co_return;
  }
  asio::awaitable<Error> Start(int, const proxy::Headers&) override { co_return Error{}; }
  asio::awaitable<Error> Write(std::string_view piece) override {
    bytes += piece.size();
    ++writes;
    co_return Error{};
  }
};

double directDownload(asio::io_context& io, const std::string& url, std::uint64_t& got) {
  net::HttpClient client(io.get_executor(), proxy::ClientOptions());
  Context ctx = Context::root(io.get_executor());
  auto start = Clock::now();
  runToEnd(io, [&]() -> asio::awaitable<void> {
    net::HttpRequest req;
    req.url = url;
    auto resp = co_await client.send(ctx, std::move(req));
    if (!resp) co_return;
    for (;;) {
      auto piece = co_await resp->read(ctx);
      if (!piece || piece->empty()) co_return;
      got += piece->size();
    }
  }());
  return seconds(Clock::now() - start);
}

double proxiedDownload(asio::io_context& io, const std::string& base, CountingSink& sink) {
  proxy::Proxy p = proxy::New(io.get_executor());
  Context ctx = Context::root(io.get_executor());
  auto start = Clock::now();
  runToEnd(io, [&]() -> asio::awaitable<void> {
    co_await p.Do(ctx, base, "GET", "/v1/models", {}, nullptr, sink);
  }());
  return seconds(Clock::now() - start);
}

void bigResponse() {
  std::printf("== %llu MiB streamed response, proxied vs direct (goals: ratio <= 1.1, peak RSS <= 24 MiB)\n",
              (unsigned long long)(kBigBody >> 20));
  test::FakeHttpServer server([](const test::RecordedRequest&) {
    test::FakeReply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.generatedBytes = kBigBody;
    return r;
  });
  asio::io_context io;
  double rssBefore = peakRssMiB();
  // Alternate the two so drift in the machine's load hits both alike.
  double direct = 0, proxied = 0;
  std::uint64_t writes = 0;
  bool complete = true;
  for (int round = 0; round < 2; ++round) {
    std::uint64_t got = 0;
    direct += directDownload(io, server.url("/v1/models"), got);
    complete = complete && got == kBigBody;
    CountingSink sink;
    proxied += proxiedDownload(io, server.base_url(), sink);
    complete = complete && sink.bytes == kBigBody && sink.ended;
    writes = sink.writes;
    if (!sink.failure.empty()) std::printf("   proxy failed: %s\n", sink.failure.c_str());
  }
  if (!complete) std::printf("   warning: a download did not deliver all %llu bytes\n", (unsigned long long)kBigBody);
  std::printf("   direct  %.3f s (%.0f MiB/s)\n", direct / 2, 2.0 * double(kBigBody >> 20) / direct);
  std::printf("   proxied %.3f s (%.0f MiB/s), %llu sink writes per response\n", proxied / 2,
              2.0 * double(kBigBody >> 20) / proxied,
              (unsigned long long)writes);
  std::printf("   ratio proxied/direct %.3f\n", proxied / direct);
  std::printf("   peak RSS %.1f MiB (%.1f MiB before the downloads; server thread included)\n", peakRssMiB(),
              rssBefore);
}

void manyStreams() {
  std::printf("== %d concurrent proxied SSE streams x %d events (goal: < 1 CPU s per 100,000 events)\n", kStreams,
              kEventsPerStream);
  std::vector<std::string> events;
  for (int i = 0; i < kEventsPerStream; ++i) {
    events.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok)" +
                     std::to_string(i) + R"("}}]})");
  }
  events.push_back(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2000}})");
  test::FakeHttpServer server([&](const test::RecordedRequest&) { return test::sse_reply(events); });

  asio::io_context io;
  proxy::Proxy p = proxy::New(io.get_executor());
  Context ctx = Context::root(io.get_executor());
  std::vector<CountingSink> sinks(kStreams);
  std::vector<proxy::Outcome> outcomes(kStreams);
  double cpuBefore = cpuSeconds(RUSAGE_THREAD);
  double processBefore = cpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  runToEnd(io, [&]() -> asio::awaitable<void> {
    int running = kStreams;
    Event allDone(io.get_executor());
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        outcomes[i] = co_await p.Do(ctx, server.base_url(), "POST", "/v1/chat/completions", {},
                                    net::body_from_string(R"({"model":"m","stream":true})"), sinks[i]);
        if (--running == 0) allDone.set();
      }, asio::detached);
    }
    co_await allDone.wait(ctx);
  }());
  double wall = seconds(Clock::now() - start);
  double cpu = cpuSeconds(RUSAGE_THREAD) - cpuBefore;
  double process = cpuSeconds(RUSAGE_SELF) - processBefore;

  std::uint64_t writes = 0, bytes = 0;
  int complete = 0;
  for (int i = 0; i < kStreams; ++i) {
    writes += sinks[i].writes;
    bytes += sinks[i].bytes;
    complete += sinks[i].ended && outcomes[i].Tokens == 2000;
  }
  double totalEvents = double(kStreams) * (kEventsPerStream + 1);
  std::printf("   %d/%d streams complete with 2000 tokens counted; %.0f events, %llu bytes in %llu sink writes\n",
              complete, kStreams, totalEvents, (unsigned long long)bytes, (unsigned long long)writes);
  std::printf("   wall %.3f s; proxy thread CPU %.3f s = %.3f CPU s per 100,000 events\n", wall, cpu,
              cpu * 100000.0 / totalEvents);
  std::printf("   whole process CPU %.3f s (the in-process server included)\n", process);
}

// Small requests one at a time, so the figure is latency rather than
// throughput: the proxy's per-request work (allow-list, header filtering,
// model and token scans, sink calls) over the same pooled HTTP client.
void smallRequests() {
  constexpr int kRequests = 300;
  std::printf("== %d small requests one after another, proxied vs direct (for information)\n", kRequests);
  const std::string reply = R"({"object":"list","data":[{"id":"llama3","object":"model"}]})";
  test::FakeHttpServer server([&](const test::RecordedRequest&) { return test::FakeReply::json(200, reply); });
  asio::io_context io;
  net::HttpClient client(io.get_executor(), proxy::ClientOptions());
  proxy::Proxy p = proxy::New(io.get_executor());
  Context ctx = Context::root(io.get_executor());
  int directOk = 0, proxiedOk = 0;
  auto direct = [&]() -> asio::awaitable<void> {
    net::HttpRequest req;
    req.url = server.url("/v1/models");
    auto resp = co_await client.send(ctx, std::move(req));
    if (!resp) co_return;
    auto body = co_await resp->read_all(ctx, 1 << 20);
    directOk += body && *body == reply;
  };
  auto proxied = [&]() -> asio::awaitable<void> {
    CountingSink sink;
    co_await p.Do(ctx, server.base_url(), "GET", "/v1/models", {}, nullptr, sink);
    proxiedOk += sink.ended && sink.bytes == reply.size();
  };
  // One of each first, so both measure pooled connections, not connecting.
  runToEnd(io, direct());
  runToEnd(io, proxied());
  directOk = proxiedOk = 0;
  // Alternate in rounds so drift in the machine's load hits both alike.
  Clock::duration directTime{}, proxiedTime{};
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    runToEnd(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRequests / 3; ++i) co_await direct();
    }());
    directTime += Clock::now() - start;
    start = Clock::now();
    runToEnd(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRequests / 3; ++i) co_await proxied();
    }());
    proxiedTime += Clock::now() - start;
  }
  const int n = kRequests / 3 * 3;
  double directUs = seconds(directTime) * 1e6 / n, proxiedUs = seconds(proxiedTime) * 1e6 / n;
  std::printf("   %d/%d direct and %d/%d proxied requests complete\n", directOk, n, proxiedOk, n);
  std::printf("   direct  %.0f us per request\n", directUs);
  std::printf("   proxied %.0f us per request\n", proxiedUs);
  std::printf("   proxy overhead %.0f us per request (ratio proxied/direct %.2f)\n", proxiedUs - directUs,
              proxiedUs / directUs);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) kBigBody = std::strtoull(argv[1], nullptr, 10) << 20;
  bigResponse();
  manyStreams();
  smallRequests();
  return 0;
}
