/*
 * Turns the relay's events into console output, either as one JSON object per event or as text for
 * people. Each public method of Console picks the form from the fixed json_ flag, builds the
 * complete text in a local string and hands it to emit, the single place that writes to the shared
 * stream. Text lines begin with a time stamp, apart from the start-up block; JSON events carry
 * theirs in "ts".
 */
#include "relay/console.hpp"

#include <boost/json/object.hpp>

#include <cstdio>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/terminal_text.hpp"
#include "base/time_text.hpp"
#include "ui/console_line.hpp"
#include "ui/stream_write.hpp"

namespace harlune::relay {

namespace {

using namespace ui::sgr;

// Text from outside (paths, model and machine names) on one line, with
// control characters escaped.
std::string safe(std::string_view s) { return text::terminal_safe(s); }

}  // namespace

// Divides by 1024 until the value is below 1024 or the last unit is reached, then keeps one
// decimal below 10 and none from there on. 1536 gives "1.5KiB"; 12,900,000 is divided twice to
// about 12.3 and gives "12MiB".
std::string FormatBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + "B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t u = 0;
  // The second condition keeps u inside kUnits: 1024 TiB and more stay in TiB, as "1024TiB".
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f%s" : "%.0f%s", v, kUnits[u]);
  return buf;
}

// JSON output switches colour off whatever the caller asked for, so no colour codes get into the
// objects. now_ always ends up callable, because an empty clock is replaced here.
Console::Console(std::ostream& out, bool json, bool color, Clock now)
    : out_(out), json_(json), color_(color && !json), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void Console::c(std::string& out, std::string_view code, std::string_view text) const {
  ui::paint(out, color_, code, text);
}

std::string Console::stamped() const { return ui::stamp(color_, now_()); }

// The lock covers the whole write, so records from different threads do not mix. It guards only
// writes made through this console, and mu_ is not recursive: never call emit with it held.
void Console::emit(std::string text) {
  std::lock_guard lock(mu_);
  ui::write_report(out_, text);
}

namespace {

// Takes the event by value so that it can add the time. Keys are sorted before writing, so the
// order in which callers set them does not matter; the newline ends the record.
std::string jsonLine(boost::json::object event, std::chrono::system_clock::time_point now) {
  event["ts"] = format_rfc3339_utc(now, TimePrecision::Nanoseconds);
  return json::write(json::sorted_keys(event)) + "\n";
}

}  // namespace

void Console::Listening(std::string_view url, std::string_view publicURL, std::string_view chatURL, bool anonymous) {
  if (json_) {
    boost::json::object e;
    e["event"] = "listening";
    e["url"] = url;
    e["publicUrl"] = publicURL;
    e["chatUrl"] = chatURL;
    e["anonymous"] = anonymous;
    emit(jsonLine(std::move(e), now_()));
    return;
  }
  // The block goes out in one emit, so no other line of this console can land between its rows.
  std::string out = "\n  ";
  c(out, kBoldGreen, "harlune-relay is listening");
  out += "\n  Listening on      ";
  c(out, kBold, url);
  out += "\n  Public base URL   ";
  c(out, kBold, publicURL);
  out += "\n  Chat page         ";
  c(out, kBold, chatURL);
  out += "\n  Anonymous         ";
  out += anonymous ? "on (POST /v1/anon/sessions)" : "off";
  out += "\n\n";
  emit(std::move(out));
}

void Console::Request(const RequestLine& r) {
  // The cast drops fractions: 1,999,999 ns is logged as 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count();
  if (json_) {
    boost::json::object e;
    e["event"] = "request";
    e["method"] = r.Method;
    e["path"] = r.Path;
    e["model"] = r.Model;
    e["status"] = r.Status;
    e["durationMs"] = ms;
    e["bytesIn"] = r.BytesIn;
    e["bytesOut"] = r.BytesOut;
    e["target"] = r.Target;
    e["machine"] = r.Machine;
    // These three keys are absent when empty, while model, target and machine are always present,
    // if need be as empty strings.
    if (!r.Node.empty()) e["node"] = r.Node;
    if (!r.From.empty()) e["from"] = r.From;
    if (!r.Note.empty()) e["note"] = r.Note;
    emit(jsonLine(std::move(e), now_()));
    return;
  }
  std::string out = stamped();
  // Each part brings its own leading space, so a part left out leaves no gap.
  std::string details;
  if (!r.Model.empty()) details += " " + safe(r.Model);
  details += " " + FormatBytes(r.BytesIn) + " in " + FormatBytes(r.BytesOut) + " out";
  if (!r.Machine.empty()) details += " via " + safe(r.Machine);
  if (!r.Node.empty()) details += " on node " + safe(r.Node);
  if (!r.From.empty()) details += " from " + safe(r.From);
  ui::append_request(out, color_, r.Method, r.Path, r.Status, r.Duration, details);
  if (!r.Note.empty()) {
    out += ' ';
    c(out, kYellow, "(" + safe(r.Note) + ")");
  }
  out += '\n';
  emit(std::move(out));
}

void Console::Agent(const AgentLine& a) {
  if (json_) {
    boost::json::object e;
    e["event"] = "agent";
    e["state"] = a.Event;
    e["machine"] = a.Machine;
    e["machineId"] = a.MachineID;
    e["target"] = a.Target;
    e["address"] = a.Address;
    e["version"] = a.Version;
    e["detail"] = a.Detail;
    // Only an agent that went offline has a connection time to report; the text form below follows
    // the same rule.
    if (a.Event == "offline") {
      e["connectedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(a.Connected).count();
    }
    emit(jsonLine(std::move(e), now_()));
    return;
  }
  std::string out = stamped();
  // Any state other than online and offline, such as "refused", is shown in yellow.
  c(out, a.Event == "online" ? kGreen : a.Event == "offline" ? kRed : kYellow, "agent " + a.Event);
  out += ' ';
  out += safe(a.Machine.empty() ? a.MachineID : a.Machine);
  std::string rest = " " + safe(a.Target) + " from " + safe(a.Address);
  if (!a.Version.empty()) rest += " harlune-cli/" + safe(a.Version);
  if (a.Event == "offline") rest += " after " + format_duration(round_duration(a.Connected, std::chrono::seconds(1)));
  if (!a.Detail.empty()) rest += " (" + safe(a.Detail) + ")";
  c(out, kDim, rest);
  out += '\n';
  emit(std::move(out));
}

// `kind` appears only in the JSON form and `color` only in the text form, so without colour a text
// line does not show its severity.
void Console::message(std::string_view kind, std::string_view color, std::string_view text) {
  if (json_) {
    boost::json::object e;
    e["event"] = kind;
    e["message"] = text;
    emit(jsonLine(std::move(e), now_()));
    return;
  }
  std::string out = stamped();
  c(out, color, safe(text));
  out += '\n';
  emit(std::move(out));
}

void Console::Info(std::string_view m) { message("info", "", m); }
void Console::Warn(std::string_view m) { message("warn", kYellow, m); }
void Console::Error(std::string_view m) { message("error", kRed, m); }

}  // namespace harlune::relay
