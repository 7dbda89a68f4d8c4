/*
 * Keeps one anonymous session on disk as a JSON object. Loading reads the file, decodes it and
 * checks the result, and deletes a file that was readable but failed; saving encodes, makes the
 * directory and then replaces the file. encodeAnonState and decodeAnonState are a pair: a member
 * renamed in one must be renamed in the other, or saved sessions stop loading.
 */
#include "tunnel/state.hpp"

#include <boost/json/object.hpp>

#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "protocol/time.hpp"

namespace harlune::tunnel {

namespace {

namespace bj = boost::json;

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr std::string_view kTempPrefix = ".anon-";
// The file is a few hundred bytes; a larger one is not ours.
constexpr std::size_t kMaxFileSize = 64 * 1024;
// How a session without an expiry is written; it reads back as "no expiry".
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Leaves `out` untouched when the type is wrong. The error gives the member's name and the kind
// found, not the value, which may be a credential.
Error readText(std::string_view key, const bj::value& v, std::string& out) {
  if (!v.is_string()) return Error::make("member " + text::quote(key) + ": want string, got " +
                                         std::string(json::kind_name(v)));
  out = v.get_string();
  return {};
}

}  // namespace

// Stops at the first bad member and returns its error, not a half-filled state. Names that differ
// only in letter case set the same field, so the later one in the object wins.
Result<AnonState> decodeAnonState(std::string_view content) {
  auto value = json::parse(content);
  if (!value) return fail(value.error());
  AnonState saved;
  if (value->is_null()) return saved;
  if (!value->is_object()) return fail(Error::make("want object, got " + std::string(json::kind_name(*value))));
  for (const auto& m : value->get_object()) {
    const std::string_view key = m.key();
    const bj::value& v = m.value();
    // The field keeps its default. A null agentToken therefore decodes without error, and
    // loadAnonState turns the state down afterwards for its empty token.
    if (v.is_null()) continue;
    Error err;
    if (text::equal_fold(key, "endpoint")) err = readText("endpoint", v, saved.endpoint);
    else if (text::equal_fold(key, "sessionId")) err = readText("sessionId", v, saved.session.SessionID);
    else if (text::equal_fold(key, "publicUrl")) err = readText("publicUrl", v, saved.session.PublicURL);
    else if (text::equal_fold(key, "consumerToken")) err = readText("consumerToken", v, saved.session.ConsumerToken);
    else if (text::equal_fold(key, "agentToken")) err = readText("agentToken", v, saved.session.AgentToken);
    else if (text::equal_fold(key, "expiresAt")) {
      auto t = protocol::DecodeTime(v);
      if (t) saved.session.ExpiresAt = *t;
      else err = t.error();
    }
    if (err) return fail(err);
  }
  return saved;
}

std::string encodeAnonState(std::string_view server, const AnonSession& session) {
  bj::object o;
  o.emplace("endpoint", server);
  o.emplace("sessionId", session.SessionID);
  o.emplace("publicUrl", session.PublicURL);
  o.emplace("consumerToken", session.ConsumerToken);
  o.emplace("agentToken", session.AgentToken);
  o.emplace("expiresAt", session.ExpiresAt.IsZero() ? std::string(kZeroTime)
                                                    : protocol::FormatRFC3339Nano(session.ExpiresAt));
  return json::write(o, {.indent = 2});
}

std::optional<AnonSession> loadAnonState(const std::string& path, std::string_view server,
                                         std::chrono::system_clock::time_point now) {
  if (path.empty()) return std::nullopt;
  auto content = files::read_file(path, kMaxFileSize);
  if (!content) return std::nullopt;  // missing or unreadable: not ours to delete
  auto saved = decodeAnonState(*content);
  // The order of the tests matters: `saved` and `ExpiresAt.At` are each checked before they are
  // dereferenced. An expiry equal to `now` already counts as over, and the server is compared byte
  // for byte, so one more trailing slash makes it a different server.
  bool usable = saved && !saved->session.AgentToken.empty() && !saved->session.PublicURL.empty() &&
                saved->session.ExpiresAt.At && *saved->session.ExpiresAt.At > now && saved->endpoint == server;
  if (!usable) {
    removeAnonState(path);
    return std::nullopt;
  }
  return std::move(saved->session);
}

Error saveAnonState(const std::string& path, std::string_view server, const std::optional<AnonSession>& session) {
  if (path.empty() || !session) return {};
  std::string content = encodeAnonState(server, *session);
  // A failure here returns before the state file is touched.
  if (Error err = files::make_dirs(path::dir(path), kDirMode)) return err;
  // The temporary file is created with 0600 before anything is written to it.
  return files::replace_file(path, content, kFileMode, kTempPrefix);
}

void removeAnonState(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace harlune::tunnel
