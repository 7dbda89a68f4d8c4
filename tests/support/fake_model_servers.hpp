// Local model servers for discovery tests: one HTTP server on a loopback
// port that answers the dialect probes with the response shapes each dialect
// really uses, or misbehaves in a chosen way. What it speaks can be changed
// while it runs (a newly loaded model, a server that stops answering).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace harlune::test {

struct ModelServerSpec {
  // Ollama: /api/tags, /api/version, /api/ps.
  bool ollama = false;
  std::vector<std::string> ollamaModels;
  std::vector<std::string> ollamaLoaded;  // /api/ps, in this order
  std::string ollamaVersion = "0.6.2";

  // OpenAI style: /v1/models answered as {"object":"list","data":[...]}.
  bool openai = false;
  std::vector<std::string> openaiModels;

  // Anthropic style: /v1/models answered with "type":"model" entries,
  // "has_more" and "first_id" when the request carries the x-api-key and
  // anthropic-version headers. Without them, 401 unless the server also
  // speaks OpenAI (then the plain request gets the OpenAI list).
  bool anthropic = false;
  std::vector<std::string> anthropicModels;

  // Gemini style: /v1beta/models with names written as "models/<id>".
  bool gemini = false;
  std::vector<std::string> geminiModels;

  enum class Fault {
    None,
    Malformed,  // 200 with a body that is not JSON, on every path
    Oversized,  // 200 with valid bodies padded beyond the 4 MiB read limit
    NoAnswer,   // reads requests and never answers
  };
  Fault fault = Fault::None;
};

// The reply a server of `spec` gives to `request`.
FakeReply model_server_reply(const ModelServerSpec& spec, const RecordedRequest& request);

class FakeModelServer {
 public:
  explicit FakeModelServer(ModelServerSpec spec);

  // Changes what the server speaks; later requests see the new spec.
  void set(ModelServerSpec spec);
  ModelServerSpec spec() const;

  std::string base_url() const { return http_.base_url(); }
  std::uint16_t port() const { return http_.port(); }
  FakeHttpServer& http() { return http_; }
  const FakeHttpServer& http() const { return http_; }

 private:
  struct State {
    mutable std::mutex mu;
    ModelServerSpec spec;
  };
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

// Ready-made specs.
ModelServerSpec ollama_spec(std::vector<std::string> models, std::vector<std::string> loaded = {});
ModelServerSpec openai_spec(std::vector<std::string> models);
ModelServerSpec anthropic_spec(std::vector<std::string> models);
ModelServerSpec gemini_spec(std::vector<std::string> models);
ModelServerSpec fault_spec(ModelServerSpec::Fault fault);

}  // namespace harlune::test
