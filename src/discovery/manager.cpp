#include "discovery/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "dialect/detect.hpp"
#include "modelapi/dialect_names.hpp"
#include "discovery/candidates.hpp"
#include "discovery/provider_id.hpp"
#include "net/http_client.hpp"

namespace harlune::discovery {

Manager::Manager(asio::any_io_executor executor, Options options)
    : opts(std::move(options)), current(std::make_shared<published>()), subs(std::make_shared<subscriberList>()) {
  if (opts.Timeout <= std::chrono::milliseconds::zero()) opts.Timeout = DefaultProbeTimeout;
  if (opts.Host.empty()) opts.Host = DefaultHost;
  client = opts.Client;
  if (!client) {
    net::HttpOptions http;
    http.connectTimeout = opts.Timeout;
    http.headTimeout = opts.Timeout;
    http.totalTimeout = opts.Timeout;
    http.maxIdleTotal = ProbeIdleConnections;
    http.maxRedirects = ProbeMaxRedirects;
    client = std::make_shared<net::HttpClient>(executor, http);
  }
  Sleep = [](Context ctx, std::chrono::milliseconds d) -> asio::awaitable<bool> { co_return co_await ctx.sleep(d); };
}

std::unique_ptr<Manager> NewManager(asio::any_io_executor executor, Options opts) {
  return std::make_unique<Manager>(std::move(executor), std::move(opts));
}

asio::awaitable<void> Manager::probe(Context scanCtx, const candidate& c, std::string force,
                                     std::optional<Provider>& slot) {
  Context ctx = scanCtx.with_timeout(CandidateDeadlineFactor * opts.Timeout);
  // Only the user's own URLs are held to the forced dialect. (Built before
  // the co_await: g++ 12 mishandles a conditional temporary inside one.)
  std::string only = c.manual ? std::move(force) : std::string();
  auto found = co_await dialect::Detect(ctx, *client, c.base, std::move(only));
  if (found) {
    const bool ollama = found->Has(dialect::OllamaNative);
    Provider p;
    p.ID = ProviderID(c.base);
    p.BaseURL = c.base;
    p.Dialects = std::move(found->Dialects);
    p.Models = std::move(found->Models);
    p.Manual = c.manual;
    if (ollama) p.Loaded = co_await dialect::OllamaLoaded(ctx, *client, c.base);
    p.Label = providerLabel(ollama, c.hint, c.base);
    slot = std::move(p);
  }
  ctx.cancel();  // stops the deadline timer now rather than at its expiry
}

asio::awaitable<bool> Manager::Scan(Context ctx) {
  const std::vector<candidate> list = candidates(opts);
  std::string force;
  if (auto d = dialect::Normalize(opts.Dialect)) force = std::string(*d);

  // One slot per candidate; every probe writes only its own.
  std::vector<std::optional<Provider>> slots(list.size());
  auto executor = ctx.executor();
  using spawnOp = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<spawnOp> probes;
  probes.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    probes.push_back(asio::co_spawn(executor, probe(ctx, list[i], force, slots[i]), asio::deferred));
  }
  bool allFinished = true;
  if (!probes.empty()) {
    // All probes run side by side; the scan waits for every one of them.
    auto [order, thrown] = co_await asio::experimental::make_parallel_group(std::move(probes))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const std::exception_ptr& e : thrown) {
      if (e) allFinished = false;
    }
  }
  // A probe that ended by an exception left its slot empty without having
  // ruled its server out, and a scan cancelled through Asio (rather than
  // its Context) had its probes cut short the same way: like a cancelled
  // scan, publish nothing rather than a list missing servers that are up.
  const asio::cancellation_state asioCancel = co_await asio::this_coro::cancellation_state;
  if (ctx.done() || !allFinished || asioCancel.cancelled() != asio::cancellation_type::none) co_return false;

  std::vector<Provider> found;
  for (auto& slot : slots) {
    if (slot) found.push_back(std::move(*slot));
  }
  co_return publish(std::move(found));
}

bool Manager::publish(std::vector<Provider> found) {
  std::stable_sort(found.begin(), found.end(), [](const Provider& a, const Provider& b) { return a.ID < b.ID; });
  auto next = std::make_shared<published>();
  next->list = std::move(found);
  for (std::size_t i = 0; i < next->list.size(); ++i) next->byID[next->list[i].ID] = i;

  const bool changed = !sameProviders(current->list, next->list);
  current = std::move(next);
  if (changed) {
    // A copy: a woken subscriber may unsubscribe while we walk the list.
    auto signals = subs->signals;
    for (auto& signal : signals) signal->post();
  }
  return changed;
}

asio::awaitable<void> Manager::Run(Context ctx, std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) {
    co_await ctx.wait();  // no period to repeat on
    co_return;
  }
  for (;;) {
    // Kept out of the loop condition: g++ 12 miscompiles a co_await there.
    const bool ticked = co_await Sleep(ctx, interval);
    if (!ticked) break;
    co_await Scan(ctx);
  }
}

Subscription Manager::Subscribe() {
  auto signal = std::make_shared<changeSignal>();
  subs->signals.push_back(signal);
  return Subscription(std::move(signal), subs);
}

ProviderList Manager::Providers() const { return ProviderList(current, &current->list); }

std::shared_ptr<const Provider> Manager::Lookup(std::string_view id) const {
  auto it = current->byID.find(id);
  if (it == current->byID.end()) return nullptr;
  return std::shared_ptr<const Provider>(current, &current->list[it->second]);
}

std::vector<std::string> Manager::LoadedModels() const {
  std::vector<std::string> all;
  for (const auto& p : current->list) all.insert(all.end(), p.Loaded.begin(), p.Loaded.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace harlune::discovery
