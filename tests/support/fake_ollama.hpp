// An Ollama for installer tests on a loopback port: it answers the
// readiness probe on "/", lists its models on /api/tags and streams the
// progress of /api/pull as NDJSON, each in a way the test chooses (down,
// slow, an error record, a stream cut before "success", any reply at all).
// Any thread may change it while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace harlune::test {

class FakeOllama {
 public:
  FakeOllama();

  // The status "/" (and "/health") answers; 200 means up. A predicate is
  // asked per request.
  void set_health(int status);
  void set_health(std::function<int()> status);
  // The models /api/tags lists, and a delay before it answers.
  void set_models(std::vector<std::string> names);
  void set_tags_delay(std::chrono::milliseconds delay);
  // The NDJSON lines a pull streams, one chunk each; `cut` closes the
  // connection after them instead of ending the stream properly.
  void set_pull(std::vector<std::string> lines, bool cut = false);
  // Any other reply to a pull.
  void set_pull_reply(FakeReply reply);

  // The bodies of the pulls received so far.
  std::vector<std::string> pulls() const;

  std::string base_url() const { return http_.base_url(); }
  std::uint16_t port() const { return http_.port(); }
  FakeHttpServer& http() { return http_; }

  // Progress records as Ollama writes them (one line each, without its "\n").
  static std::string status_line(std::string_view status);
  static std::string layer_line(std::string_view digest, std::int64_t total, std::int64_t completed);

 private:
  struct State {
    mutable std::mutex mu;
    std::function<int()> health = [] { return 200; };
    std::vector<std::string> models;
    std::chrono::milliseconds tagsDelay{0};
    std::optional<FakeReply> pullReply;
    std::vector<std::string> pulls;
  };
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

}  // namespace harlune::test
