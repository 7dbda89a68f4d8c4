// A fleet in a test: a real redis-server on loopback, and any number of
// nodes, each with its own connection (RedisLink) and FleetStore, all on
// the test's event loop. Keys live under a prefix named after the test.
#pragma once

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "redis/redis_connection.hpp"
#include "redis/redis_link.hpp"
#include "relay/fleet_store.hpp"
#include "support/async_test.hpp"
#include "support/redis_server.hpp"

namespace harlune::relay {

class FleetTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kLimit{20'000};

  FleetTest();
  void SetUp() override;
  void TearDown() override;

  redis::RedisOptions redisOptions() const;
  const std::string& prefix() const { return prefix_; }
  Context root() const { return root_; }

  // A node of the fleet, connected to Redis.
  FleetStore& node(const std::string& id, std::chrono::milliseconds lease = std::chrono::seconds(10));
  redis::RedisLink& linkOf(const FleetStore& store);

  // Runs one of the store's calls on the loop; a call that does not finish
  // in time fails the test and reads as an error.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto got = test::run_async(io_, std::move(task), kLimit);
    if (got) return std::move(*got);
    Error late = Error::make("test time limit passed");
    if constexpr (std::is_same_v<T, Error>) {
      return late;
    } else {
      return fail(late);
    }
  }

  // One command straight to Redis, to look behind the store's back.
  redis::RedisReply command(redis::Command cmd);
  // A key of this test's fleet ("agent", "a1" -> "<prefix>agent:a1").
  std::string key(std::string_view kind, std::string_view name) const;

  // A subscriber on the fleet's events channel.
  std::unique_ptr<redis::Subscriber> subscribe();
  // The events that arrive until one for which `last` holds (that one
  // included); an error when the subscriber fails or kLimit passes first.
  Result<std::vector<FleetEvent>> eventsUntil(redis::Subscriber& sub, std::function<bool(const FleetEvent&)> last);

  asio::io_context io_;
  test::RedisServer server_;

 private:
  struct Node {
    std::unique_ptr<redis::RedisLink> Link;
    std::unique_ptr<FleetStore> Store;
  };

  Context root_;
  Context keep_;  // ends the links' Keep loops at tear-down
  int keeping_ = 0;
  std::string prefix_;
  std::vector<Node> nodes_;
};

// An entry with everything filled, so that a round trip shows each field.
MachineEntry FullEntry(std::string agentID, std::string target, std::string scope, std::string machineID);

// Field-by-field comparison (MachineEntry has no operator==).
void ExpectSameEntry(const MachineEntry& got, const MachineEntry& want);

}  // namespace harlune::relay
