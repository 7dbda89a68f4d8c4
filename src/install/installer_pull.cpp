// Downloading the chosen model through Ollama's own API, following the
// streamed progress.
#include <boost/json/value.hpp>

#include <ostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "install/installer.hpp"
#include "install/outside_urls.hpp"
#include "install/progress.hpp"
#include "install/pull_stream.hpp"
#include "net/http_client.hpp"

namespace harlune::install {

namespace {

constexpr std::size_t kTagsBodyBytes = 4u << 20;   // the model list read at most
constexpr std::size_t kErrorBodyBytes = 2048;      // of a refused pull, shown to the user

// Keeps the appended "/api/..." paths from starting with a double slash, however many slashes the
// base ends in.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// A failure at any stage, from no connection to malformed JSON, answers false. PullModel then goes
// on to attempt the download, and its own request reports what is wrong.
asio::awaitable<bool> Installer::hasModel(Context ctx, std::string base, std::string model) {
  net::HttpRequest request;
  request.url = trimSlashes(std::move(base)) + "/api/tags";
  Context limit = ctx.with_timeout(tagsTimeout);
  auto response = co_await HTTP->send(limit, std::move(request));
  if (!response) co_return false;
  auto body = co_await response->read_all(limit, kTagsBodyBytes);
  response->close();
  if (!body) co_return false;
  auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) co_return false;
  const auto* models = json::find(parsed->get_object(), "models");
  if (!models || !models->is_array()) co_return false;

  // Ollama lists a model without a tag under ":latest".
  const std::string wanted = model.find(':') == std::string::npos ? model + ":latest" : model;
  for (const auto& entry : models->get_array()) {
    if (!entry.is_object()) continue;
    const auto* name = json::find(entry.get_object(), "name");
    // With model "qwen", both "qwen:latest" and a bare "qwen" match, but "qwen:7b" does not, since
    // that is a different download.
    if (name && name->is_string() && (name->get_string() == wanted || name->get_string() == model)) co_return true;
  }
  co_return false;
}

asio::awaitable<Error> Installer::PullModel(Context ctx, std::string base, std::string model) {
  std::ostream& out = *Out;
  base = trimSlashes(std::move(base));
  if (co_await hasModel(ctx, base, model)) {
    out << "Model " << model << " is already downloaded.\n";
    co_return Error();
  }
  out << "Downloading " << model << " ...\n" << std::flush;

  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/pull";
  request.headers = {{"Content-Type", "application/json"}};
  // The name may be free text from --model, so it is written as a JSON string; pasted in raw, a
  // quote in it would break the body.
  request.body = net::body_from_string("{\"model\":" + json::write(boost::json::value(model)) + ",\"stream\":true}");
  // Sent on ctx itself, without the time limit hasModel sets, because a large model can take long
  // to arrive.
  auto response = co_await HTTP->send(ctx, std::move(request));
  if (!response) co_return wrap(response.error(), "model download");
  if (response->status() != 200) {
    // If this read fails too, the error still carries the status, with empty text after it.
    auto body = co_await response->read_all(ctx, kErrorBodyBytes);
    co_return Error::make("model download failed (HTTP " + std::to_string(response->status()) +
                          "): " + std::string(text::trim(body ? *body : std::string())));
  }

  Progress progress(out, TTY);
  PullStream stream(progress);
  Error readError;
  for (;;) {
    auto piece = co_await response->read(ctx);
    if (!piece) {
      readError = piece.error();
      break;
    }
    // An empty piece marks the end of the body, so the stream is told to end instead of being fed;
    // the loop is left below if that reports no error.
    Error e = piece->empty() ? stream.End() : stream.Feed(*piece);
    // An over-long line breaks the download off like a failed read.
    if (e.as<PullBrokenKind>()) {
      readError = e;
      break;
    }
    if (e) co_return e;
    if (piece->empty()) break;
  }
  progress.Finish();

  if (readError) {
    // An interrupt can surface as a read error too, so ctx is asked first and its cause returned
    // in place of a broken download.
    if (ctx.done()) co_return ctx.cause();
    co_return wrap(readError, "model download interrupted");
  }
  // A body that ends without a read error is not proof of success: the server may close early, so
  // the stream itself must have seen completion.
  if (!stream.Succeeded()) {
    co_return Error::make("model download ended before completion; run the command again to resume");
  }
  out << "Model " << model << " downloaded.\n";
  co_return Error();
}

}  // namespace harlune::install
