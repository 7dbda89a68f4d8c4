#include "dialect/detect.hpp"

#include <algorithm>

#include "modelapi/dialect_names.hpp"
#include "dialect/responses.hpp"
#include "net/http_client.hpp"
#include "protocol/model_server.hpp"

namespace harlune::dialect {

namespace {

namespace paths = protocol::model_server;

std::string trimSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Sends the probe requests of one detection. Every failure (refused, timed
// out, not 200, unreadable) only means "not this dialect": the next probe
// is still asked, since a server may hang on one route and answer another.
// The manager's per-candidate deadline bounds the whole detection.
class prober {
 public:
  prober(Context ctx, net::HttpClient& client) : ctx(std::move(ctx)), client(client) {}

  // The body of a 200 answer (at most MaxProbeBody bytes), or nullopt for
  // anything else. The response is dropped on every way out.
  asio::awaitable<std::optional<std::string>> get(std::string url, net::HeaderList headers = {}) {
    if (ctx.done()) co_return std::nullopt;
    net::HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.headers.emplace_back("Accept", "application/json");
    auto response = co_await client.send(ctx, std::move(request));
    if (!response) co_return std::nullopt;
    if (response->status() != 200) {
      // Reading a little lets a short refusal leave the connection reusable.
      co_await response->read_all(ctx, MaxDiscardedBody);
      co_return std::nullopt;
    }
    auto body = co_await response->read_all(ctx, MaxProbeBody);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
  }

 private:
  Context ctx;
  net::HttpClient& client;
};

net::HeaderList anthropicHeaders() {
  return {{"Anthropic-Version", std::string(AnthropicCheckVersion)}, {"X-Api-Key", std::string(AnthropicCheckKey)}};
}

}  // namespace

bool Result::Has(std::string_view dialect) const {
  return std::find(Dialects.begin(), Dialects.end(), dialect) != Dialects.end();
}

asio::awaitable<std::optional<Result>> Detect(Context ctx, net::HttpClient& client, std::string base,
                                              std::string force) {
  base = trimSlashes(std::move(base));
  prober probe(ctx, client);
  auto wanted = [&](std::string_view dialect) { return force.empty() || force == dialect; };
  Result result;
  std::vector<std::string> models;
  auto addModels = [&](std::vector<std::string>& ids) {
    for (auto& id : ids) {
      if (!id.empty()) models.push_back(std::move(id));
    }
  };

  if (wanted(OllamaNative)) {
    if (auto body = co_await probe.get(base + std::string(paths::kOllamaTagsPath))) {
      if (auto names = parseOllamaModels(*body)) {
        result.Dialects.emplace_back(OllamaNative);
        addModels(*names);
        if (auto version = co_await probe.get(base + std::string(paths::kOllamaVersionPath))) {
          result.Version = parseOllamaVersion(*version);
        }
      }
    }
  }

  if (wanted(OpenAI) || wanted(Anthropic)) {
    const std::string url = base + std::string(paths::kModelsPath);
    bool anthropicCheck = false;
    if (auto body = co_await probe.get(url)) {
      V1Models plain = classifyV1Models(*body);
      if (plain.kind == OpenAI && wanted(OpenAI)) {
        result.Dialects.emplace_back(OpenAI);
        addModels(plain.ids);
        // Some servers speak both dialects and answer with the Anthropic
        // shape only when asked with its headers. Asking is pointless when
        // that dialect is not wanted.
        if (wanted(Anthropic)) anthropicCheck = true;
      } else if (plain.kind == Anthropic && wanted(Anthropic)) {
        result.Dialects.emplace_back(Anthropic);
        addModels(plain.ids);
      }
    } else if (wanted(Anthropic)) {
      // Servers of that dialect may refuse the list without its headers.
      anthropicCheck = true;
    }
    if (anthropicCheck) {
      auto second = co_await probe.get(url, anthropicHeaders());
      V1Models asAnthropic = second ? classifyV1Models(*second) : V1Models{};
      if (asAnthropic.kind == Anthropic) {
        result.Dialects.emplace_back(Anthropic);
        addModels(asAnthropic.ids);
      }
    }
  }

  if (wanted(Gemini)) {
    if (auto body = co_await probe.get(base + std::string(paths::kGeminiModelsPath))) {
      if (auto names = parseGeminiModels(*body)) {
        result.Dialects.emplace_back(Gemini);
        addModels(*names);
      }
    }
  }

  if (result.Dialects.empty()) co_return std::nullopt;
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  result.Models = std::move(models);
  co_return result;
}

asio::awaitable<std::vector<std::string>> OllamaLoaded(Context ctx, net::HttpClient& client, std::string base) {
  prober probe(ctx, client);
  auto body = co_await probe.get(trimSlashes(std::move(base)) + std::string(paths::kOllamaPsPath));
  if (!body) co_return std::vector<std::string>{};
  co_return parseOllamaModels(*body).value_or(std::vector<std::string>{});
}

}  // namespace harlune::dialect
