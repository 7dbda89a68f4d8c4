// Console output of a running agent: connection states, the online banner,
// the provider list, one line per proxied request and free-text messages,
// either as human-readable time-stamped lines (optionally coloured) or as one
// JSON object per line for machines.
//
// Thread rules: a UI may be called from the event loop and from helper
// threads at once. Each implementation holds one lock for every whole report,
// so the lines of a block and the JSON objects never interleave. Write
// failures on the stream are ignored; a report never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlune::ui {

// Passed once per successful connection.
struct OnlineInfo {
  std::string PublicURL;      // public base URL of the tunnel for this machine
  std::string Endpoint;       // slug of the served endpoint; empty for anonymous sessions
  std::string EndpointName;   // display name of that endpoint
  std::string ConsumerToken;  // token to show; empty when it must not be shown again
  // End of an anonymous session. The default-constructed time point (the
  // clock's epoch) is the "zero time" and means there is none.
  std::chrono::system_clock::time_point ExpiresAt{};
  bool Anonymous = false;  // the session is anonymous
  bool Resumed = false;    // the anonymous session was resumed from saved state
  std::string ChatURL;     // link to the portal's chat page; may be empty
};

// Passed once per finished proxied request.
struct RequestRecord {
  std::string Method;
  std::string Path;   // as relayed
  std::string Model;  // taken from the request; may be empty
  std::int32_t Status = 0;
  std::chrono::nanoseconds Duration{0};
  std::int32_t Tokens = 0;  // counted in the response; 0 when unknown
  std::string Provider;     // id of the provider that served it
};

// One local model server as shown to the user.
struct ProviderInfo {
  std::string ID;
  std::string Label;
  std::string BaseURL;
  std::vector<std::string> Dialects;
  // Empty means the server reported no models; the JSON form writes it as
  // null (the discovery record keeps "none reported" as an empty list).
  std::vector<std::string> Models;
};

// Everything the agent reports while it runs.
class UI {
 public:
  virtual ~UI() = default;

  virtual void Bye() = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Online(const OnlineInfo& info) = 0;
  virtual void Providers(std::span<const ProviderInfo> providers) = 0;
  virtual void Request(const RequestRecord& record) = 0;
  // state: "connecting", "reconnecting", "online", "draining", "offline";
  // detail: a short explanation, may be empty.
  virtual void State(std::string_view state, std::string_view detail) = 0;
  virtual void Warn(std::string_view message) = 0;
};

// The wall clock a UI reads for its time stamps; replaceable for tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A JSON-lines UI when `json` is set (color and verbose are then ignored),
// otherwise the text UI. `out` must outlive the returned UI. An empty `now`
// means the system clock.
std::unique_ptr<UI> New(std::ostream& out, bool json, bool color, bool verbose, Clock now = {});

// True when fd refers to a character device (a terminal, or /dev/null);
// false when it cannot be examined.
bool IsTTY(int fd);

// False when NO_COLOR is set to a non-empty value or TERM is "dumb";
// otherwise IsTTY(fd).
bool ColorEnabled(int fd);

}  // namespace harlune::ui
