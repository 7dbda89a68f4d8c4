/*
 * Turns a ModelServerSpec and a recorded request into an HTTP reply. model_server_reply settles
 * the faults first, then the method, then the path, and the list builders shape the JSON for the
 * dialect that was asked. Dialect bodies pass through answer(), the one place where Oversized
 * padding is added. FakeModelServer keeps its spec in a state shared with the HTTP handler and
 * guarded by a mutex, so set() takes effect from the next request handled.
 */
#include "support/fake_model_servers.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"

namespace harlune::test {

namespace {

namespace bj = boost::json;

// Pads a JSON object past the 4 MiB probe limit: read whole it would still
// be a valid answer, so only the limit makes it fail.
std::string padded(const bj::object& body) {
  // Dropping the last brace and adding a member gives valid JSON only if the object already has a
  // member; an empty one would become {,"padding":...}. The callers here pass at least one.
  std::string text = json::write(body);
  text.pop_back();  // the closing brace
  text += ",\"padding\":\"";
  // 4,194,304 + 1,024 bytes of filler exceed the limit by themselves, however small the real body
  // is.
  text.append(4 * 1024 * 1024 + 1024, 'x');
  text += "\"}";
  return text;
}

// The 401, 404 and 405 replies do not come through here and keep their size under Oversized, so
// that fault shows only on a dialect that is switched on.
FakeReply answer(const ModelServerSpec& spec, bj::object body) {
  if (spec.fault == ModelServerSpec::Fault::Oversized) return FakeReply::json(200, padded(body));
  return FakeReply::json(200, json::write(body));
}

// Used for both installed and loaded models; the entries keep the order of `names`.
bj::object ollamaList(const std::vector<std::string>& names) {
  bj::array models;
  for (const auto& name : names) models.push_back(bj::object{{"name", name}, {"model", name}, {"size", 1234}});
  return bj::object{{"models", std::move(models)}};
}

bj::object openaiList(const std::vector<std::string>& ids) {
  bj::array data;
  for (const auto& id : ids) data.push_back(bj::object{{"id", id}, {"object", "model"}, {"owned_by", "local"}});
  return bj::object{{"object", "list"}, {"data", std::move(data)}};
}

bj::object anthropicList(const std::vector<std::string>& ids) {
  bj::array data;
  for (const auto& id : ids) {
    data.push_back(bj::object{{"id", id}, {"type", "model"}, {"display_name", id}, {"created_at", "2025-01-01T00:00:00Z"}});
  }
  // front() and back() are undefined on an empty vector, so an empty list reports null for both
  // ids.
  return bj::object{{"data", std::move(data)},
                    {"has_more", false},
                    {"first_id", ids.empty() ? bj::value(nullptr) : bj::value(ids.front())},
                    {"last_id", ids.empty() ? bj::value(nullptr) : bj::value(ids.back())}};
}

bj::object geminiList(const std::vector<std::string>& ids) {
  bj::array models;
  for (const auto& id : ids) models.push_back(bj::object{{"name", "models/" + id}, {"displayName", id}});
  return bj::object{{"models", std::move(models)}};
}

FakeReply notFound() { return FakeReply::json(404, R"({"error":"not found"})"); }

}  // namespace

// The faults are tested before the method, so a POST to a NoAnswer server gets silence and not a
// 405.
FakeReply model_server_reply(const ModelServerSpec& spec, const RecordedRequest& request) {
  if (spec.fault == ModelServerSpec::Fault::NoAnswer) {
    FakeReply silent;
    silent.noAnswer = true;
    return silent;
  }
  if (spec.fault == ModelServerSpec::Fault::Malformed) return FakeReply::json(200, "{\"models\": [ <html>oops");
  if (request.method != "GET") return FakeReply::json(405, R"({"error":"method not allowed"})");

  const std::string& path = request.target;
  // The whole target is compared, query included: "/api/tags?x=1" ends in the 404 at the bottom.
  if (path == "/api/tags") return spec.ollama ? answer(spec, ollamaList(spec.ollamaModels)) : notFound();
  if (path == "/api/version") {
    return spec.ollama ? answer(spec, bj::object{{"version", spec.ollamaVersion}}) : notFound();
  }
  if (path == "/api/ps") return spec.ollama ? answer(spec, ollamaList(spec.ollamaLoaded)) : notFound();
  if (path == "/v1/models") {
    // Both headers are needed. With openai and anthropic both on, a request carrying only
    // x-api-key gets the OpenAI list; with anthropic alone it gets the 401.
    const bool anthropicHeaders = request.has_header("x-api-key") && request.has_header("anthropic-version");
    if (spec.anthropic && anthropicHeaders) return answer(spec, anthropicList(spec.anthropicModels));
    if (spec.openai) return answer(spec, openaiList(spec.openaiModels));
    if (spec.anthropic) {
      return FakeReply::json(401, R"({"type":"error","error":{"type":"authentication_error","message":"x-api-key header is required"}})");
    }
    return notFound();
  }
  if (path == "/v1beta/models") return spec.gemini ? answer(spec, geminiList(spec.geminiModels)) : notFound();
  return notFound();
}

// The handler holds its own shared_ptr to the state and does not reach through `this`. state_ must
// stay declared before http_, since the lambda copies it while http_ is being built.
FakeModelServer::FakeModelServer(ModelServerSpec spec)
    : state_(std::make_shared<State>()),
      http_([state = state_](const RecordedRequest& request) {
        // Held until the reply is built, so set() cannot swap the lists halfway through.
        std::lock_guard lock(state->mu);
        return model_server_reply(state->spec, request);
      }) {
  set(std::move(spec));
}

void FakeModelServer::set(ModelServerSpec spec) {
  std::lock_guard lock(state_->mu);
  state_->spec = std::move(spec);
}

ModelServerSpec FakeModelServer::spec() const {
  std::lock_guard lock(state_->mu);
  return state_->spec;
}

// Members not named here keep their defaults, so the other dialects stay off and the fault is
// None. `loaded` is not checked against `models`.
ModelServerSpec ollama_spec(std::vector<std::string> models, std::vector<std::string> loaded) {
  return {.ollama = true, .ollamaModels = std::move(models), .ollamaLoaded = std::move(loaded)};
}

ModelServerSpec openai_spec(std::vector<std::string> models) {
  return {.openai = true, .openaiModels = std::move(models)};
}

ModelServerSpec anthropic_spec(std::vector<std::string> models) {
  return {.anthropic = true, .anthropicModels = std::move(models)};
}

ModelServerSpec gemini_spec(std::vector<std::string> models) {
  return {.gemini = true, .geminiModels = std::move(models)};
}

ModelServerSpec fault_spec(ModelServerSpec::Fault fault) { return {.fault = fault}; }

}  // namespace harlune::test
