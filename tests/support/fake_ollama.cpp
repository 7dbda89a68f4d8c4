/*
 * Answers the readiness, model list and pull requests from a state that the setters change. The
 * handler holds the state's mutex for the whole of its run and each setter takes the same mutex,
 * so a change applies from the next request handled. Pull bodies are recorded on arrival for
 * pulls() to return.
 */
#include "support/fake_ollama.hpp"

#include "base/json.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::test {

namespace {

// Serializing through the JSON library adds the quotes and escapes, so a name containing a quote
// cannot break the hand-built bodies.
std::string jsonText(std::string_view s) { return json::write(boost::json::value(s)); }

}  // namespace

FakeOllama::FakeOllama()
    : state_(std::make_shared<State>()), http_([state = state_](const RecordedRequest& req) -> FakeReply {
        std::lock_guard lock(state->mu);
        if (req.target == "/api/tags") {
          std::string body = "{\"models\":[";
          for (size_t i = 0; i < state->models.size(); ++i) {
            // The comma goes before every entry but the first: models a and b give
            // {"name":"a","size":1},{"name":"b","size":1}.
            body += (i ? "," : "") + std::string("{\"name\":") + jsonText(state->models[i]) + ",\"size\":1}";
          }
          FakeReply reply = FakeReply::json(200, body + "]}");
          reply.headDelay = state->tagsDelay;
          return reply;
        }
        if (req.target == "/api/pull" && req.method == "POST") {
          // Recorded before the reply is chosen, so a pull answered with an error still counts.
          state->pulls.push_back(req.body);
          // The scripted reply is copied and stays set, so repeated pulls get the same one.
          if (state->pullReply) return *state->pullReply;
          return ndjson_reply({status_line("success")});
        }
        if (req.target == "/" || req.target == "/health") {
          // The predicate runs with the mutex held. It must not call this object's setters or
          // pulls(), which would lock the same non-recursive mutex again.
          const int status = state->health();
          return FakeReply::text(status, status == 200 ? "Ollama is running" : "not yet");
        }
        return FakeReply::text(404, "404 page not found");
      }) {}

void FakeOllama::set_health(int status) {
  set_health([status] { return status; });
}

void FakeOllama::set_health(std::function<int()> status) {
  std::lock_guard lock(state_->mu);
  state_->health = std::move(status);
}

void FakeOllama::set_models(std::vector<std::string> names) {
  std::lock_guard lock(state_->mu);
  state_->models = std::move(names);
}

void FakeOllama::set_tags_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->tagsDelay = delay;
}

void FakeOllama::set_pull(std::vector<std::string> lines, bool cut) {
  FakeReply reply = ndjson_reply(lines);
  if (cut) reply.ending = FakeReply::Ending::Close;
  set_pull_reply(std::move(reply));
}

void FakeOllama::set_pull_reply(FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->pullReply = std::move(reply);
}

std::vector<std::string> FakeOllama::pulls() const {
  std::lock_guard lock(state_->mu);
  return state_->pulls;
}

std::string FakeOllama::status_line(std::string_view status) { return "{\"status\":" + jsonText(status) + "}"; }

std::string FakeOllama::layer_line(std::string_view digest, std::int64_t total, std::int64_t completed) {
  // The status text carries the first 12 characters of the digest, prefix included:
  // "sha256:0123456789" gives "pulling sha256:01234".
  return "{\"status\":\"pulling " + std::string(digest.substr(0, 12)) + "\",\"digest\":" + jsonText(digest) +
         ",\"total\":" + std::to_string(total) + ",\"completed\":" + std::to_string(completed) + "}";
}

}  // namespace harlune::test
