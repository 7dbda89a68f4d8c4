// The anonymous sessions of a relay that runs alone: AnonSessions behind the
// relay's awaitable interface. Every operation completes at once.
#include "relay/anon_sessions.hpp"
#include "relay/anon_store.hpp"

namespace harlune::relay {

namespace {

// Wraps the synchronous session table in coroutines that never suspend. What the table returns by
// pointer is copied into the result, so a caller's record does not follow later changes in the
// table.
class MemoryAnonStore final : public AnonStore {
 public:
  MemoryAnonStore(AnonymousConfig config, WallClock now) : sessions_(std::move(config), std::move(now)) {}

  asio::awaitable<Result<NewAnonSession>> Create(Context, std::string address, std::string machineID) override {
    auto created = sessions_.Create(address, machineID);
    if (!created) co_return fail(created.error());
    NewAnonSession out;
    out.Record = *created->Record;
    out.ConsumerToken = std::move(created->ConsumerToken);
    out.AgentToken = std::move(created->AgentToken);
    co_return out;
  }

  asio::awaitable<Result<AnonAgentTokenMatch>> ByAgentToken(Context, std::string token) override {
    // The lookup sets Expired through its reference argument, so a token can come back with no
    // live record and still be told apart from an unknown one.
    AnonAgentTokenMatch match;
    if (const AnonRecord* live = sessions_.ByAgentToken(token, match.Expired)) match.Live = *live;
    co_return match;
  }

  asio::awaitable<Result<std::optional<AnonRecord>>> ByID(Context, std::string id) override {
    std::optional<AnonRecord> found;
    if (const AnonRecord* live = sessions_.ByID(id)) found = *live;
    co_return found;
  }

  asio::awaitable<Result<bool>> ClaimMachine(Context, std::string id, std::string machineID) override {
    co_return sessions_.ClaimMachine(id, machineID);
  }

  bool KnowsAgentToken(std::string_view token) override {
    // An ended session's agent is let in too, to be told its session is over.
    bool expired = false;
    // The lookup has to stay on the left: it fills `expired`, which the right side then reads.
    // With the operands swapped, `expired` would still be false when tested, and an ended
    // session's token would count as unknown.
    return sessions_.ByAgentToken(token, expired) != nullptr || expired;
  }

  std::size_t Live() override { return sessions_.Live(); }

  void Configure(AnonymousConfig config) override { sessions_.Configure(std::move(config)); }

  // Returns at once, so its end does not mean that the store has stopped. The co_return is what
  // makes this body a coroutine.
  asio::awaitable<void> Run(Context) override { co_return; }

 private:
  AnonSessions sessions_;
};

}  // namespace

std::unique_ptr<AnonStore> NewMemoryAnonStore(AnonymousConfig config, WallClock now) {
  return std::make_unique<MemoryAnonStore>(std::move(config), std::move(now));
}

}  // namespace harlune::relay
