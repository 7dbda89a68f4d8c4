// Downloading the chosen model through Ollama's own API, following the
// streamed progress.
#include <boost/json/value.hpp>

#include <limits>
#include <optional>
#include <ostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "install/installer.hpp"
#include "install/outside_urls.hpp"
#include "install/progress.hpp"
#include "net/http_client.hpp"

namespace harlune::install {

namespace {

constexpr std::size_t kTagsBodyBytes = 4u << 20;   // the model list read at most
constexpr std::size_t kErrorBodyBytes = 2048;      // of a refused pull, shown to the user
constexpr std::size_t kMaxStreamLine = 1u << 20;   // one progress record

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One line of the pull stream.
struct PullRecord {
  std::string Status, Digest, Error;
  std::int64_t Total = 0, Completed = 0;
};

// Decodes one stream line; nullopt when it is not a record (not JSON, not an
// object, or a known field of the wrong type). Unknown keys are ignored.
std::optional<PullRecord> decodeRecord(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = parsed->get_object();
  PullRecord rec;
  auto text = [&](std::string_view key, std::string& into) {
    const auto* v = json::find(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    into = std::string(v->get_string());
    return true;
  };
  auto number = [&](std::string_view key, std::int64_t& into) {
    const auto* v = json::find(obj, key);
    if (!v || v->is_null()) return true;
    if (v->is_int64()) {
      into = v->get_int64();
      return true;
    }
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      into = static_cast<std::int64_t>(v->get_uint64());
      return true;
    }
    return false;
  };
  if (!text("status", rec.Status) || !text("digest", rec.Digest) || !text("error", rec.Error) ||
      !number("total", rec.Total) || !number("completed", rec.Completed)) {
    return std::nullopt;
  }
  return rec;
}

}  // namespace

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
  request.body = net::body_from_string("{\"model\":" + json::write(boost::json::value(model)) + ",\"stream\":true}");
  auto response = co_await HTTP->send(ctx, std::move(request));
  if (!response) co_return wrap(response.error(), "model download");
  if (response->status() != 200) {
    auto body = co_await response->read_all(ctx, kErrorBodyBytes);
    co_return Error::make("model download failed (HTTP " + std::to_string(response->status()) +
                          "): " + std::string(text::trim(body ? *body : std::string())));
  }

  Progress progress(out, TTY);
  bool succeeded = false;
  Error readError;
  std::string pending;  // the start of a line whose end has not arrived
  // Handles one complete line; an error record ends the download.
  auto handle = [&](std::string_view line) -> Error {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto rec = decodeRecord(line);
    if (!rec) return {};
    if (!rec->Error.empty()) {
      progress.Finish();
      return Error::make("model download failed: " + rec->Error + " (check the model name at " +
                         std::string(urls::OllamaLibrary) + ")");
    }
    if (rec->Status == "success") succeeded = true;
    progress.Update(rec->Status, rec->Digest, rec->Total, rec->Completed);
    return {};
  };

  for (;;) {
    auto piece = co_await response->read(ctx);
    if (!piece) {
      readError = piece.error();
      break;
    }
    if (piece->empty()) {
      if (!pending.empty()) {
        if (Error e = handle(pending)) co_return e;
      }
      break;
    }
    std::string_view rest = *piece;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(rest);
        break;
      }
      Error e;
      if (pending.empty()) {
        e = handle(rest.substr(0, nl));
      } else {
        pending.append(rest.substr(0, nl));
        e = handle(pending);
        pending.clear();
      }
      if (e) co_return e;
      rest.remove_prefix(nl + 1);
    }
    if (pending.size() >= kMaxStreamLine) {
      readError = Error::make("a progress line is longer than 1 MiB");
      break;
    }
  }
  progress.Finish();

  if (readError) {
    if (ctx.done()) co_return ctx.cause();
    co_return wrap(readError, "model download interrupted");
  }
  if (!succeeded) co_return Error::make("model download ended before completion; run the command again to resume");
  out << "Model " << model << " downloaded.\n";
  co_return Error();
}

}  // namespace harlune::install
