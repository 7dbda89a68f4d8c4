/*
 * Picks the dialect of a public route and writes error bodies and model lists as JSON in that
 * dialect's shape. RouteDialect yields the name that ErrorBody branches on, and the HTTP status
 * then selects the error words through one small table per dialect. The list writers skip models
 * not offered in their dialect, keep the order they are given, and stamp every entry with the same
 * creation time. Nothing is kept between calls.
 */
#include "relay/api_dialect.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "base/time_text.hpp"
#include "modelapi/dialect_names.hpp"

namespace harlune::relay {

namespace {

namespace bj = boost::json;

// The name must match exactly, and a model with no dialects appears in no list.
bool offeredIn(const ModelEntry& m, std::string_view dialect) {
  return std::find(m.Dialects.begin(), m.Dialects.end(), dialect) != m.Dialects.end();
}

// 429 has to be tested by itself, as it would otherwise fall among the other client errors: 404
// gives "invalid_request_error", 503 gives "server_error".
std::string_view openAIType(int status) {
  if (status == 429) return "rate_limit_exceeded";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

// Statuses without a case fall back by class: 502 becomes "api_error", 422 becomes
// "invalid_request_error".
std::string_view anthropicType(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// 413 has no case here, so it comes out as "INVALID_ARGUMENT"; 500 and 502 both come out as
// "INTERNAL".
std::string_view googleStatus(int status) {
  switch (status) {
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return status >= 500 ? "INTERNAL" : "INVALID_ARGUMENT";
  }
}

}  // namespace

// The tests run in order and the first match wins, so the narrower "/v1/" routes must stay ahead
// of the OpenAI fallback.
std::string_view RouteDialect(std::string_view path, const net::HeaderList& headers) {
  if (path.starts_with("/api/")) return dialect::OllamaNative;
  if (path.starts_with("/v1beta/") || path == "/v1beta") return dialect::Gemini;
  // A colon marks a method called on a model, as in "/v1/models/x:generateContent". This comes
  // before the header test, so such a path is Gemini's even when "anthropic-version" is sent.
  if (path.starts_with("/v1/models/") && path.find(':') != std::string_view::npos) return dialect::Gemini;
  // A prefix match, so that "/v1/messages/count_tokens" is covered too.
  if (path.starts_with("/v1/messages")) return dialect::Anthropic;
  if ((path == "/v1/models" || path.starts_with("/v1/models/")) && net::find_header(headers, "anthropic-version")) {
    return dialect::Anthropic;
  }
  // Takes every path left over, including "/v1/models" without the Anthropic header.
  return dialect::OpenAI;
}

// `code` reaches the caller only in the OpenAI shape, which also serves any dialect name not
// matched here. The other shapes carry the message, and Anthropic and Gemini add words derived
// from `status`.
std::string ErrorBody(std::string_view dialect, int status, std::string_view code, std::string_view message) {
  bj::object root;
  if (dialect == dialect::OllamaNative) {
    root["error"] = message;
  } else if (dialect == dialect::Anthropic) {
    bj::object error;
    error["type"] = anthropicType(status);
    error["message"] = message;
    root["type"] = "error";
    root["error"] = std::move(error);
  } else if (dialect == dialect::Gemini) {
    bj::object error;
    error["code"] = status;
    error["message"] = message;
    error["status"] = googleStatus(status);
    root["error"] = std::move(error);
  } else {
    bj::object error;
    error["message"] = message;
    error["type"] = openAIType(status);
    error["param"] = nullptr;
    // A missing code is written as null, so the key is present either way.
    if (code.empty()) {
      error["code"] = nullptr;
    } else {
      error["code"] = code;
    }
    root["error"] = std::move(error);
  }
  return json::write(root);
}

std::string OpenAIModelList(const std::vector<ModelEntry>& models, std::chrono::system_clock::time_point created) {
  // Whole seconds since the epoch, written as a number, whereas the other two lists carry the time
  // as RFC 3339 text.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count();
  bj::array data;
  for (const auto& m : models) {
    if (!offeredIn(m, dialect::OpenAI)) continue;
    bj::object entry;
    entry["id"] = m.Name;
    entry["object"] = "model";
    entry["created"] = seconds;
    entry["owned_by"] = "harlune";
    data.push_back(std::move(entry));
  }
  bj::object root;
  root["object"] = "list";
  root["data"] = std::move(data);
  return json::write(root);
}

std::string AnthropicModelList(const std::vector<ModelEntry>& models, std::chrono::system_clock::time_point created) {
  bj::array data;
  std::string first, last;
  for (const auto& m : models) {
    if (!offeredIn(m, dialect::Anthropic)) continue;
    bj::object entry;
    entry["type"] = "model";
    entry["id"] = m.Name;
    entry["display_name"] = m.Name;
    entry["created_at"] = format_rfc3339_utc(created);
    data.push_back(std::move(entry));
    // Set from the entries actually listed: for A, B and C with B not offered, first is A and last
    // is C.
    if (first.empty()) first = m.Name;
    last = m.Name;
  }
  bj::object root;
  root["data"] = std::move(data);
  // The whole list goes out in one answer, so there is never a further page to ask for.
  root["has_more"] = false;
  // With no model listed, both ids are null instead of empty strings.
  root["first_id"] = first.empty() ? bj::value(nullptr) : bj::value(first);
  root["last_id"] = last.empty() ? bj::value(nullptr) : bj::value(last);
  return json::write(root);
}

std::string OllamaTags(const std::vector<ModelEntry>& models, std::chrono::system_clock::time_point created) {
  bj::array list;
  for (const auto& m : models) {
    if (!offeredIn(m, dialect::OllamaNative)) continue;
    bj::object entry;
    entry["name"] = m.Name;
    entry["model"] = m.Name;
    entry["modified_at"] = format_rfc3339_utc(created);
    // Size, digest and details are constants, not read from the model entry.
    entry["size"] = 0;
    entry["digest"] = "";
    entry["details"] = bj::object();
    list.push_back(std::move(entry));
  }
  bj::object root;
  root["models"] = std::move(list);
  return json::write(root);
}

}  // namespace harlune::relay
