// What the relay prints while it runs, in the agent's style: time-stamped
// lines (coloured on a terminal) or one JSON object per line with --json.
// One line per agent connection change and per public request. Tokens and
// keys never reach it: request paths are printed without their query.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace harlune::relay {

struct RequestLine {
  std::string Method;
  std::string Path;  // without the query
  std::string Model;
  int Status = 0;
  std::chrono::nanoseconds Duration{0};
  std::uint64_t BytesIn = 0;   // request body
  std::uint64_t BytesOut = 0;  // response body
  std::string Target;          // "e/<slug>", "a/<id>" or empty for the relay's own paths
  std::string Machine;         // the machine that served it; may be empty
  std::string Note;            // why it ended early; may be empty
  // In a fleet: the node the request was forwarded to, or for a request
  // another node forwarded here, that node and its caller's address.
  std::string Node;
  std::string From;
};

struct AgentLine {
  std::string Event;  // "online", "offline", "refused"
  std::string Machine;
  std::string MachineID;
  std::string Target;
  std::string Address;
  std::string Version;
  std::string Detail;
  std::chrono::nanoseconds Connected{0};  // for "offline": how long it was connected
};

class Console {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `out` must outlive the console. An empty `now` reads the system clock.
  Console(std::ostream& out, bool json, bool color, Clock now = {});

  void Listening(std::string_view url, std::string_view publicURL, std::string_view chatURL, bool anonymous);
  void Request(const RequestLine& line);
  void Agent(const AgentLine& line);
  void Info(std::string_view message);
  void Warn(std::string_view message);
  void Error(std::string_view message);

 private:
  void message(std::string_view kind, std::string_view color, std::string_view text);
  void c(std::string& out, std::string_view code, std::string_view text) const;
  std::string stamped() const;
  void emit(std::string text);

  std::mutex mu_;
  std::ostream& out_;
  const bool json_;
  const bool color_;
  const Clock now_;
};

// Byte counts as people read them: "512B", "1.5KiB", "12.3MiB".
std::string FormatBytes(std::uint64_t n);

}  // namespace harlune::relay
