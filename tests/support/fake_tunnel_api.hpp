// The tunnel server's HTTP API as a fake: the endpoint listing, anonymous
// sessions and the health path, answered on the fake tunnel server's port
// next to its WebSocket side. Tests script the answers per path and look at
// the requests that arrived (method, target, headers, body).
//
// Without a script a path answers as a plain server would:
//   /healthz              200 "ok"
//   /v1/agent/endpoints   404 (a server without named endpoints)
//   /v1/anon/sessions     201 with a new session each time (anon_session_json)
//   anything else         404
//
// Any thread may call any member.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace harlune::test {

inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kEndpointsPath = "/v1/agent/endpoints";
inline constexpr std::string_view kAnonSessionsPath = "/v1/anon/sessions";

class FakeTunnelApi {
 public:
  FakeTunnelApi();
  ~FakeTunnelApi();
  FakeTunnelApi(const FakeTunnelApi&) = delete;
  FakeTunnelApi& operator=(const FakeTunnelApi&) = delete;

  // Later requests to `path` get these replies in order; the last one
  // repeats. An empty list goes back to the default answer.
  void script(std::string_view path, std::vector<FakeReply> replies);
  // Later requests to `path` are answered by `handler` (on the server's
  // thread: it must not block).
  void handle(std::string_view path, FakeHandler handler);

  // The requests that arrived for `path` (the target without its query), in
  // order; every API request when `path` is empty.
  std::vector<RecordedRequest> requests(std::string_view path = {}) const;
  std::size_t count(std::string_view path) const;
  // Waits until at least `n` requests for `path` arrived.
  ::testing::AssertionResult wait_requests(std::string_view path, std::size_t n,
                                           std::chrono::milliseconds limit = kFakeWait) const;

  // Records `request` and gives its reply. Called by the server.
  FakeReply answer(RecordedRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of a successful session request. An empty `expiresAt` writes null.
std::string anon_session_json(std::string_view sessionId, std::string_view publicUrl, std::string_view consumerToken,
                              std::string_view agentToken, std::string_view expiresAt);

// One endpoint of a scripted listing. The id is "ep-<slug>", the URL
// "https://<slug>.tunnel.test"; an empty name becomes "Endpoint <slug>".
struct FakeEndpoint {
  std::string slug;
  bool isDefault = false;
  bool enabled = true;
  int online = 0;
  int total = 0;
  std::string name;
};
// {"endpoints": [...], "limits": <limitsJson>}.
std::string listing_json(const std::vector<FakeEndpoint>& endpoints,
                         std::string_view limitsJson = R"({"plan":"team","maxEndpoints":5,"used":1,"canCreate":true})");

}  // namespace harlune::test
