// Abuse of the relay's public port: a flood of anonymous-session requests
// from many addresses, and thousands of connections that never send a
// request. Each address gets its share and no more, idle connections are
// closed by the head time-out, the relay's memory and descriptors return to
// where they were, and agents and callers are served throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <map>

#include "e2e/faults_fixture.hpp"
#include "protocol/tunnel_server.hpp"
#include "support/emulation.hpp"
#include "support/loopback_clients.hpp"
#include "support/process_stats.hpp"

namespace harlune::e2e {
namespace {

namespace ts = protocol::tunnel_server;


std::string anonRequest(const std::string& machineID) {
  const std::string body = R"({"machineId":")" + machineID + R"(","cliVersion":"0.0.1"})";
  return "POST " + std::string(ts::kAnonSessionsPath) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class PublicSide : public FaultTest {
 protected:
  // Each address asks `times` times, one request after the other, all
  // addresses at once: the statuses each address got, in order.
  std::map<std::string, std::vector<std::string>> AskFrom(int firstAddress, int addresses, int times) {
    auto ask = [](Context ctx, std::string source, std::uint16_t port, int times) -> asio::awaitable<std::string> {
      std::string statuses;
      for (int j = 0; j < times; ++j) {
        test::RawAnswer got = co_await test::exchange_from(ctx, source, port, anonRequest(source + "-" + std::to_string(j)));
        if (!statuses.empty()) statuses += ' ';
        if (got.error) {
          statuses += "error(" + got.error.message() + ")";
        } else {
          statuses += std::to_string(got.status);
          if (got.status == 429 && got.header("Retry-After").empty()) statuses += "(no Retry-After)";
        }
      }
      co_return statuses;
    };
    std::vector<std::string> sources;
    std::vector<asio::awaitable<std::string>> tasks;
    for (int i = 0; i < addresses; ++i) {
      sources.push_back(test::loopback_address(firstAddress + i));
      tasks.push_back(ask(root, sources.back(), relayPort, times));
    }
    std::vector<std::string> results = RunAll(std::move(tasks));
    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t i = 0; i < sources.size(); ++i) out[sources[i]].push_back(results[i]);
    return out;
  }
};

TEST_F(PublicSide, AFloodOfAnonymousSessionRequestsGetsEachAddressItsShareAndNoMore) {
  constexpr int kShare = 2;
  constexpr int kAddresses = 200;
  relaySettings.anonymousPerAddress = kShare;
  StartRelay();
  Agent& agent = StartAgent();
  ASSERT_TRUE(WaitServed(agent));
  const auto idle = test::resident_bytes(relay->pid());
  ASSERT_TRUE(idle);

  auto statuses = AskFrom(2, kAddresses, kShare + 2);
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kAddresses));
  for (const auto& [address, got] : statuses) EXPECT_EQ(got.front(), "201 201 429 429") << address;

  EXPECT_TRUE(WaitServed(agent)) << "a caller after the flood";
  if (!MemoryUnmeasurable()) {
    // Four hundred sessions are a few hundred bytes each.
    auto after = test::resident_bytes(relay->pid());
    ASSERT_TRUE(after);
    EXPECT_LE(*after, *idle + 16 * kMiB) << "idle " << (*idle >> 20) << " MiB, after " << (*after >> 20) << " MiB";
  }
}

TEST_F(PublicSide, AnonymousSessionsStopAtTheRelaysCapWhateverTheAddresses) {
  constexpr int kCap = 50;
  relaySettings.moreAnonymous["maxSessions"] = kCap;
  StartRelay();
  Agent& agent = StartAgent();

  auto statuses = AskFrom(2, 2 * kCap, 1);
  int created = 0, refused = 0;
  for (const auto& [address, got] : statuses) {
    if (got.front() == "201") {
      ++created;
    } else if (got.front() == "429" || got.front() == "503") {
      ++refused;
    } else {
      ADD_FAILURE() << address << " got " << got.front();
    }
  }
  EXPECT_EQ(created, kCap);
  EXPECT_EQ(refused, kCap);
  EXPECT_TRUE(WaitServed(agent)) << "a caller with a workspace key is not held to the anonymous cap";
}

// Raises this process's descriptor limit (children inherit it) to at least
// `want`; false when the hard limit does not allow it.
bool raiseDescriptorLimit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(PublicSide, ThousandsOfIdleConnectionsAreClosedByTheHeadTimeoutWhileOthersAreServed) {
  const std::size_t kIdle = test::emulated() ? 500 : 2000;
  // Ten per address: far below any cap on connections per address.
  constexpr std::size_t kPerAddress = 10;
  constexpr int kHeadTimeoutMs = 3000;
  // The test's end of every connection and the relay's, with room for the rest.
  if (!raiseDescriptorLimit(2 * kIdle + 1024)) {
    GTEST_SKIP() << "the hard limit on open descriptors is below " << 2 * kIdle + 1024;
  }
  relaySettings.headTimeoutMs = kHeadTimeoutMs;
  StartRelay();
  Agent& first = StartAgent();
  ASSERT_TRUE(WaitServed(first));
  const std::uint64_t before = Descriptors(relay->pid());

  test::IdleConnections idle(relayPort, kIdle, kPerAddress);
  ASSERT_EQ(idle.opened(), kIdle) << idle.error();
  // While they are open another machine connects and callers are served.
  Agent& second = StartAgent({.name = "late", .machineID = "machine-2"});
  EXPECT_FALSE(second.publicURL.empty());
  EXPECT_TRUE(WaitServed(first));

  EXPECT_TRUE(idle.wait_all_closed(Millis(kHeadTimeoutMs) + kStep));
  // The second agent's connection is the one the relay keeps beyond before.
  EXPECT_TRUE(WaitDescriptorsAtMost(relay->pid(), before + 1 + kSlack));
  EXPECT_TRUE(WaitServed(first));
}

TEST_F(PublicSide, AnAgentStillConnectsWhenIdleConnectionsFillThePublicSide) {
  // The public side is full of connections that send nothing and would be
  // kept for half a minute; part of the relay's connections is kept for
  // agents, so one connects long before those time out.
  constexpr int kMaxConnections = 300;
  constexpr int kReserve = 20;
  constexpr Millis kHeadTimeout = 30s;
  if (!raiseDescriptorLimit(2 * kMaxConnections + 1024)) {
    GTEST_SKIP() << "the hard limit on open descriptors is below " << 2 * kMaxConnections + 1024;
  }
  relaySettings.headTimeoutMs = static_cast<int>(kHeadTimeout.count());
  relaySettings.moreLimits["maxConnections"] = kMaxConnections;
  relaySettings.moreLimits["agentConnectionReserve"] = kReserve;
  StartRelay();

  // Every place left to the public side taken, and a few more waiting.
  constexpr std::size_t kIdle = kMaxConnections - kReserve + 10;
  test::IdleConnections idle(relayPort, kIdle, 10);
  ASSERT_EQ(idle.opened(), kIdle) << idle.error();
  Agent& agent = LaunchAgent({});
  EXPECT_TRUE(test::wait_online(*agent.process, kHeadTimeout / 3))
      << "the agent waited for the idle connections to time out: " << agent.process->out();
}

}  // namespace
}  // namespace harlune::e2e
