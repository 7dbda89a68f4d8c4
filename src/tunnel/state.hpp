// The anonymous-session state file: the session's credentials kept between
// runs, so a restart within the session's lifetime resumes the same public
// URL and token instead of asking the server for a new session (it allows
// one per address at a time). The file holds credentials: it is written with
// permission 0600 in a directory made with 0700, atomically, through a
// temporary file that is never readable by anyone else either.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tunnel/anon_session.hpp"

namespace harlune::tunnel {

// The file's name in the configuration directory.
inline constexpr std::string_view kAnonStateFile = "anon-session.json";

// The saved session when it may be resumed: the file decodes, has an agent
// token and a public URL, an expiry after `now`, and was written for exactly
// `server`. A file that cannot be read (missing, a directory) is left alone;
// any other file that fails these checks is removed. An empty path: none.
std::optional<AnonSession> loadAnonState(const std::string& path, std::string_view server,
                                         std::chrono::system_clock::time_point now);

// Writes `session` for `server`. Nothing happens for an empty path or no
// session. Returns the first failing step's error.
Error saveAnonState(const std::string& path, std::string_view server, const std::optional<AnonSession>& session);

// Deletes the file; every error, "not found" included, is ignored.
void removeAnonState(const std::string& path);

// The file's content: {"endpoint", "sessionId", "publicUrl",
// "consumerToken", "agentToken", "expiresAt"} in this order, two-space
// indent, no final newline; the expiry in RFC 3339 with nanoseconds in the
// offset it carries.
std::string encodeAnonState(std::string_view server, const AnonSession& session);

// The file's content read back: the server it was written for and the
// session. Members match ignoring letter case; unknown ones are ignored and
// null counts as absent; "null" is an empty state.
struct AnonState {
  std::string endpoint;
  AnonSession session;
  bool operator==(const AnonState&) const = default;
};
Result<AnonState> decodeAnonState(std::string_view content);

}  // namespace harlune::tunnel
