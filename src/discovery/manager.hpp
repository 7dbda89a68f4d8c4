// The discovery manager: keeps the list of local model servers current.
//
// Each scan probes every candidate base URL at once (dialect detection),
// turns each server that answered into a Provider and publishes the list,
// sorted by id. Published lists are immutable and shared: Providers() and
// Lookup() hand out pointers into them that stay valid for as long as they
// are held, whatever later scans publish.
//
// Thread rules: the manager lives on the event loop; call it only from code
// running there. Scans may overlap (the background Run and a command); each
// publishes its own complete result, the later one last. The manager must
// outlive every Scan and Run it started.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "discovery/options.hpp"
#include "discovery/provider.hpp"
#include "discovery/subscription.hpp"

namespace harlune::discovery {

struct candidate;

using ProviderList = std::shared_ptr<const std::vector<Provider>>;

// Each candidate's whole detection may take this many probe time limits.
inline constexpr int CandidateDeadlineFactor = 4;
// The manager's own client keeps at most this many idle connections and
// follows at most this many redirects.
inline constexpr int ProbeIdleConnections = 16;
inline constexpr int ProbeMaxRedirects = 10;

class Manager {
 public:
  // Fills the defaults of `opts` (Timeout, Host) and builds the probe client
  // when none is given: each of its connect, response-head and whole-request
  // limits is the Timeout.
  Manager(asio::any_io_executor executor, Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Probes all candidates once and publishes the result; true when the list
  // changed. A scan whose context ends while probing, that is cancelled
  // through Asio, or one of whose probes ends by an exception publishes
  // nothing and returns false.
  asio::awaitable<bool> Scan(Context ctx);

  // Rescans every `interval` until `ctx` ends; the first scan comes one
  // interval after the start.
  asio::awaitable<void> Run(Context ctx, std::chrono::milliseconds interval);

  // A signal after every scan that changed the list.
  Subscription Subscribe();

  // The current list, sorted by id. Never null.
  ProviderList Providers() const;
  // The provider with that id, or null.
  std::shared_ptr<const Provider> Lookup(std::string_view id) const;
  // Every provider's loaded models, without duplicates, in byte order.
  std::vector<std::string> LoadedModels() const;

  const Options& options() const { return opts; }

  // Run's wait between scans: true when the time passed, false when the
  // context ended. Tests replace it to step the loop by hand.
  std::function<asio::awaitable<bool>(Context, std::chrono::milliseconds)> Sleep;

 private:
  struct published {
    std::vector<Provider> list;
    std::map<std::string, std::size_t, std::less<>> byID;
  };

  asio::awaitable<void> probe(Context scanCtx, const candidate& c, std::string force,
                              std::optional<Provider>& slot);
  bool publish(std::vector<Provider> found);

  Options opts;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<const published> current;
  std::shared_ptr<subscriberList> subs;
};

std::unique_ptr<Manager> NewManager(asio::any_io_executor executor, Options opts);

}  // namespace harlune::discovery
