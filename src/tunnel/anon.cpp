/*
 * Obtains an anonymous session from the tunnel server in one HTTP exchange. CreateAnonSession
 * builds the POST with sessionRequest, sends it, reads a bounded part of the answer and closes the
 * response before judging it. The status then picks the path: outside 2xx, errorMessage and
 * retryAfterSeconds turn the body and header into an httpStatus error; inside it,
 * decodeAnonSession fills the record and CreateAnonSession checks the members it cannot do
 * without. The helpers share no state.
 */
#include "tunnel/anon.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "protocol/time.hpp"
#include "protocol/tunnel_server.hpp"
#include "tunnel/errors.hpp"

namespace harlune::tunnel {

namespace {

namespace bj = boost::json;
namespace ts = protocol::tunnel_server;

constexpr std::size_t kMaxBody = 1 << 20;
// A refusal's message is shown on one line; a whole HTML page is not.
constexpr std::size_t kMessageBytes = 200;
// The longest wait a server may ask for before the next session request.
constexpr std::chrono::seconds kMaxRetryAfter{300};

net::HttpRequest sessionRequest(std::string url, const std::string& machineID, const std::string& version) {
  bj::object body;
  body.emplace("cliVersion", version);
  body.emplace("machineId", machineID);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {
      {std::string(ts::kHeaderContentType), std::string(ts::kJSONType)},
      {std::string(ts::kHeaderUserAgent), std::string(ts::kUserAgentPrefix) + version},
  };
  request.body = net::body_from_string(json::write(body));
  return request;
}

// The text member `key`, or nullptr when it is absent, null or not a text.
const bj::string* textMember(const bj::object& o, std::string_view key) {
  const bj::value* v = json::find(o, key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

Result<AnonSession> decodeAnonSession(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return AnonSession{};
  if (!value->is_object()) return fail(Error::make("want object, got " + std::string(json::kind_name(*value))));
  AnonSession s;
  // Members are walked rather than looked up, because their names are compared ignoring letter
  // case. If two names differ only in case, the one visited later overwrites the earlier.
  for (const auto& m : value->get_object()) {
    const std::string_view key = m.key();
    const bj::value& v = m.value();
    // Skipped before any type check, so a null expiresAt or sessionId leaves the field at its
    // default instead of failing the decode.
    if (v.is_null()) continue;
    std::string* field = nullptr;
    if (text::equal_fold(key, "sessionId")) field = &s.SessionID;
    else if (text::equal_fold(key, "publicUrl")) field = &s.PublicURL;
    else if (text::equal_fold(key, "consumerToken")) field = &s.ConsumerToken;
    else if (text::equal_fold(key, "agentToken")) field = &s.AgentToken;
    else if (text::equal_fold(key, "expiresAt")) {
      auto t = protocol::DecodeTime(v);
      if (!t) return fail(wrap(t.error(), "member \"expiresAt\""));
      s.ExpiresAt = *t;
      continue;
    }
    // An unknown member leaves before the string check, so a number or object there does no harm.
    if (!field) continue;
    if (!v.is_string()) {
      return fail(Error::make("member " + text::quote(key) + ": want string, got " + std::string(json::kind_name(v))));
    }
    *field = v.get_string();
  }
  return s;
}

std::string errorMessage(std::string_view body) {
  // A body that is not a JSON object falls through to the plain-text return at the end, and so
  // does an object without a usable text, which is then shown as raw JSON.
  if (auto value = json::parse(body); value && value->is_object()) {
    const bj::object& o = value->get_object();
    if (const bj::string* message = textMember(o, "message"); message && !message->empty()) return std::string(*message);
    if (const bj::value* error = json::find(o, "error")) {
      if (const bj::string* s = error->if_string(); s && !s->empty()) return std::string(*s);
      if (const bj::object* eo = error->if_object()) {
        if (const bj::string* message = textMember(*eo, "message"); message && !message->empty()) {
          return std::string(*message);
        }
      }
    }
  }
  return std::string(text::trim(body).substr(0, kMessageBytes));
}

std::chrono::seconds retryAfterSeconds(std::string_view header) {
  header = text::trim(header);
  if (header.empty()) return {};
  std::int64_t n = 0;
  // Runs to the last character even after n stops growing, so "9999x" still gives zero. With
  // "99999", n goes 9, 99, 999 and stays there, and the result is capped to 300. n never exceeds
  // 3009, so it cannot overflow.
  for (char c : header) {
    if (c < '0' || c > '9') return {};
    // Saturates: any longer number is past the cap anyway.
    if (n <= kMaxRetryAfter.count()) n = n * 10 + (c - '0');
  }
  if (n < 1) return {};
  return std::min(std::chrono::seconds(n), kMaxRetryAfter);
}

asio::awaitable<Result<AnonSession>> CreateAnonSession(Context ctx, net::HttpClient& client, std::string server,
                                                       std::string machineID, std::string version) {
  net::HttpRequest request =
      sessionRequest(config::HTTPBase(server) + std::string(ts::kAnonSessionsPath), machineID, version);
  auto response = co_await client.send(ctx, std::move(request));
  if (!response) co_return fail(response.error());
  const int status = response->status();
  const std::string retryHeader(response->header(ts::kHeaderRetryAfter));
  // Read before the status is looked at, since a refusal takes its message from the body too.
  std::string body = co_await response->read_prefix(ctx, kMaxBody);
  response->close();

  if (status < 200 || status > 299) {
    co_return fail(httpStatus(status, errorMessage(body), retryAfterSeconds(retryHeader)));
  }
  auto session = decodeAnonSession(body);
  if (!session) co_return fail(wrap(session.error(), "bad anonymous session response"));
  // A body of "null" or "{}" decodes without error and is turned away here. The other members may
  // be empty.
  if (session->AgentToken.empty() || session->PublicURL.empty()) {
    co_return fail(Error::make("anonymous session response is missing agentToken/publicUrl"));
  }
  co_return std::move(*session);
}

}  // namespace harlune::tunnel
