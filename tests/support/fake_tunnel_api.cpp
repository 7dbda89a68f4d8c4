/*
 * Answers API requests from per-path scripts and logs them for the test to inspect. script() and
 * handle() replace the entry of a path; answer() logs a request, then takes the next scripted
 * reply, the path's handler or a built-in default. Scripts, log and session counter share one
 * monitor, which also lets wait_requests() sleep until enough requests have come in. The JSON
 * builders at the end write bodies for such replies.
 */
#include "support/fake_tunnel_api.hpp"

#include <algorithm>
#include <map>

#include "base/time_text.hpp"
#include "support/fake_server_base.hpp"

namespace harlune::test {

namespace {

// Without a '?', find() gives npos and substr() keeps the whole target; "/healthz?x=1" becomes
// "/healthz".
std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Escapes quotes and backslashes only, so the text must be free of control characters.
std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

struct FakeTunnelApi::Impl {
  struct Script {
    std::vector<FakeReply> replies;
    // Keeps counting past the last reply; answer() clamps it.
    std::size_t next = 0;
    FakeHandler handler;
  };
  mutable Monitor monitor;
  std::map<std::string, Script, std::less<>> scripts;  // guarded by monitor
  std::vector<RecordedRequest> recorded;               // guarded by monitor
  std::uint64_t sessions = 0;                          // guarded by monitor

  // A server's own answer for a path nobody scripted.
  FakeReply fallback(const std::string& path) {
    if (path == kHealthPath) return FakeReply::text(200, "ok");
    if (path == kAnonSessionsPath) {
      // Runs under the monitor, so each number is used once: the first session is anon-1 with the
      // tokens consumer-1 and agent-1.
      std::string n = std::to_string(++sessions);
      auto expires = std::chrono::system_clock::now() + std::chrono::minutes(30);
      return FakeReply::json(201, anon_session_json("anon-" + n, "https://anon-" + n + ".tunnel.test", "consumer-" + n,
                                                    "agent-" + n, format_rfc3339_utc(expires)));
    }
    return FakeReply::json(404, R"({"error":{"message":"not found"}})");
  }
};

FakeTunnelApi::FakeTunnelApi() : impl_(std::make_unique<Impl>()) {}
FakeTunnelApi::~FakeTunnelApi() = default;

void FakeTunnelApi::script(std::string_view path, std::vector<FakeReply> replies) {
  impl_->monitor.update([&] {
    // An empty list must not be stored: answer() computes replies.size() - 1, which would wrap
    // around at zero.
    if (replies.empty()) {
      impl_->scripts.erase(std::string(path));
      return;
    }
    impl_->scripts[std::string(path)] = Impl::Script{std::move(replies), 0, {}};
  });
}

void FakeTunnelApi::handle(std::string_view path, FakeHandler handler) {
  impl_->monitor.update([&] { impl_->scripts[std::string(path)] = Impl::Script{{}, 0, std::move(handler)}; });
}

FakeReply FakeTunnelApi::answer(RecordedRequest request) {
  const std::string path = pathOf(request.target);
  FakeHandler handler;
  FakeReply reply;
  // True once `reply` holds the answer, be it scripted or the default; false leaves it to the
  // handler.
  bool scripted = false;
  impl_->monitor.update([&] {
    impl_->recorded.push_back(request);
    auto it = impl_->scripts.find(path);
    if (it == impl_->scripts.end()) {
      reply = impl_->fallback(path);
      scripted = true;
      return;
    }
    Impl::Script& s = it->second;
    if (s.handler) {
      // Copied out so that it runs after the monitor is released: it may then call requests() or
      // script() itself, and replacing the entry cannot destroy it in the middle of a call.
      handler = s.handler;
      return;
    }
    // With two replies, next = 0, 1, 2 picks index 0, 1, 1.
    reply = s.replies[std::min(s.next, s.replies.size() - 1)];
    ++s.next;
    scripted = true;
  });
  return scripted ? reply : handler(request);
}

std::vector<RecordedRequest> FakeTunnelApi::requests(std::string_view path) const {
  return impl_->monitor.locked([&] {
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded) {
      if (path.empty() || pathOf(r.target) == path) out.push_back(r);
    }
    return out;
  });
}

std::size_t FakeTunnelApi::count(std::string_view path) const { return requests(path).size(); }

::testing::AssertionResult FakeTunnelApi::wait_requests(std::string_view path, std::size_t n,
                                                        std::chrono::milliseconds limit) const {
  auto enough = [&] {
    std::size_t got = 0;
    // Adds 1 for each match. It reads the log directly because the wait evaluates this under the
    // monitor, which count() would enter again.
    for (const auto& r : impl_->recorded) got += pathOf(r.target) == path;
    return got >= n;
  };
  if (impl_->monitor.wait_for(limit, enough)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "API saw " << count(path) << " requests for " << path << ", waited for " << n;
}

std::string anon_session_json(std::string_view sessionId, std::string_view publicUrl, std::string_view consumerToken,
                              std::string_view agentToken, std::string_view expiresAt) {
  return "{\"sessionId\":" + jsonText(sessionId) + ",\"publicUrl\":" + jsonText(publicUrl) +
         ",\"consumerToken\":" + jsonText(consumerToken) + ",\"agentToken\":" + jsonText(agentToken) +
         ",\"expiresAt\":" + (expiresAt.empty() ? std::string("null") : jsonText(expiresAt)) + "}";
}

// limitsJson goes in unescaped, so it must be valid JSON by itself.
std::string listing_json(const std::vector<FakeEndpoint>& endpoints, std::string_view limitsJson) {
  std::string out = "{\"endpoints\":[";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const FakeEndpoint& e = endpoints[i];
    if (i) out += ",";
    out += "{\"id\":" + jsonText("ep-" + e.slug) + ",\"slug\":" + jsonText(e.slug) +
           ",\"name\":" + jsonText(e.name.empty() ? "Endpoint " + e.slug : e.name) +
           ",\"enabled\":" + (e.enabled ? "true" : "false") + ",\"isDefault\":" + (e.isDefault ? "true" : "false") +
           ",\"url\":" + jsonText("https://" + e.slug + ".tunnel.test") + ",\"machines\":{\"online\":" +
           std::to_string(e.online) + ",\"total\":" + std::to_string(e.total) + "}}";
  }
  return out + "],\"limits\":" + std::string(limitsJson) + "}";
}

}  // namespace harlune::test
