/*
 * Prints reports for a person to read. Each report is built as a complete string and handed to
 * line(), which takes the lock once and writes it, so a block of several lines stays together.
 * Text from outside goes through safe() or safe_message() before it is coloured, because the
 * colour codes are themselves control characters and would be escaped too. Request lines leave
 * that step for method and path to append_request.
 */
#include "ui/text_ui.hpp"

#include <utility>

#include "base/duration.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "ui/console_line.hpp"
#include "ui/stream_write.hpp"

namespace harlune::ui {

namespace {

using std::chrono::system_clock;
using text::LineBreaks;

using namespace sgr;
// With an empty code paint() adds no escape sequence, so Info can share message() with the
// coloured reports.
constexpr std::string_view kPlain = "";

// Models listed per provider unless verbose output asks for all of them.
constexpr size_t kModelsShown = 8;

// Field text from outside, one line with every control character escaped.
std::string safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  text::append_terminal_safe(out, s);
  return out;
}

// Free text: may span lines and hold tabs, but no other control characters.
std::string safe_message(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  text::append_terminal_safe(out, s, LineBreaks::Keep);
  return out;
}

// Whether `s` is made only of ASCII letters, digits and the bytes of `extra`.
bool only_plain(std::string_view s, std::string_view extra) {
  // An empty string passes, as no byte fails the test.
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 extra.find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// The curl example's arguments, as a shell reads them when the lines are
// pasted: values from the server that hold anything a shell would act on
// are single-quoted, so the paste can never run more than curl.
std::string curl_url_word(std::string_view url) {
  // '?' and '&' are not in the list, so a URL with a query is quoted.
  return only_plain(url, "-._~:/%@+=,") ? std::string(url) : text::shell_quote(url);
}
std::string curl_auth_word(std::string_view token) {
  // The header holds spaces, so even a plain token needs quotes: abc-1 gives "Authorization:
  // Bearer abc-1" in double quotes. A token such as a$b goes to shell_quote instead, since a shell
  // expands $ inside double quotes.
  std::string header = "Authorization: Bearer " + std::string(token);
  return only_plain(token, "-._~") ? "\"" + header + "\"" : text::shell_quote(header);
}

// Any state not named here, such as "draining", is yellow.
std::string_view state_color(std::string_view state) {
  if (state == "error" || state == "offline") return kRed;
  if (state == "online") return kGreen;
  return kYellow;
}

// b - a without overflow, clamped to the range of nanoseconds.
std::chrono::nanoseconds until(system_clock::time_point a, system_clock::time_point b) {
  using std::chrono::nanoseconds;
  int64_t x = std::chrono::time_point_cast<nanoseconds>(b).time_since_epoch().count();
  int64_t y = std::chrono::time_point_cast<nanoseconds>(a).time_since_epoch().count();
  int64_t d = 0;
  // Subtraction overflows only when the signs differ, so comparing x and y tells which end was
  // passed. With x at the int64 minimum and y = 1 the true result lies below the range, and x < y
  // picks min().
  if (__builtin_sub_overflow(x, y, &d)) {
    return x < y ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(d);
}

// Lets a path be appended without doubling the slash: a base ending in "//" loses both before
// "/v1" is added.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

textUI::textUI(std::ostream& w, bool color, bool verbose, Clock now)
    : w(w), color(color), verbose(verbose), now(std::move(now)) {}

void textUI::c(std::string& out, std::string_view code, std::string_view text) const {
  paint(out, color, code, text);
}

std::string textUI::stamped() const { return stamp(color, now()); }

// `text` must bring its own newline, and the caller must not hold `mu`.
void textUI::line(const std::string& text) {
  std::lock_guard lock(mu);
  write_report(w, text);
}

// Only the first line of a text that spans several gets a stamp.
void textUI::message(std::string_view code, std::string_view text) {
  std::string out = stamped();
  c(out, code, safe_message(text));
  out += '\n';
  line(out);
}

void textUI::Bye() { line("bye\n"); }

void textUI::Info(std::string_view message) { this->message(kPlain, message); }

void textUI::Warn(std::string_view message) { this->message(kYellow, message); }

void textUI::Error(std::string_view message) { this->message(kRed, message); }

void textUI::State(std::string_view state, std::string_view detail) {
  std::string out = stamped();
  c(out, state_color(state), safe(state));
  if (!detail.empty()) {
    out += ' ';
    c(out, kDim, safe_message(detail));
  }
  out += '\n';
  line(out);
}

void textUI::Request(const RequestRecord& record) {
  std::string out = stamped();
  // Starts with a space when it holds anything, as append_request requires: model "m" with 12
  // tokens gives " m 12tok". It stays empty when there is no model and no token count.
  std::string suffix;
  if (!record.Model.empty()) {
    suffix += ' ';
    suffix += safe(record.Model);
  }
  if (record.Tokens > 0) {
    suffix += ' ';
    suffix += std::to_string(record.Tokens);
    suffix += "tok";
  }
  append_request(out, color, record.Method, record.Path, record.Status, record.Duration, suffix);
  out += '\n';
  line(out);
}

void textUI::Online(const OnlineInfo& info) {
  // The whole block is built first and written under one hold of the lock.
  auto field = [](std::string& out, std::string_view label) {
    out += "  ";
    // "Consumer token" has 14 characters and gets two spaces. With the indent and the separator,
    // values of labels up to 16 characters start after 19 columns.
    pad(out, label, 16);
    out += ' ';
  };
  // These escaped copies are for display. The curl and SDK examples below start from the raw
  // values in `info`.
  std::string url = safe(info.PublicURL);
  std::string token = safe(info.ConsumerToken);

  std::string out = "\n  ";
  c(out, kBoldGreen, "Harlune is online");
  out += '\n';
  if (!info.Endpoint.empty()) {
    field(out, "Endpoint");
    // A name equal to the slug is not printed twice.
    if (!info.EndpointName.empty() && info.EndpointName != info.Endpoint) {
      out += safe(info.EndpointName);
      out += " (";
      out += safe(info.Endpoint);
      out += ')';
    } else {
      out += safe(info.Endpoint);
    }
    out += '\n';
  }
  field(out, "Public URL");
  c(out, kBold, url);
  out += '\n';
  if (!token.empty()) {
    field(out, "Consumer token");
    c(out, kBold, token);
    out += ' ';
    c(out, kDim, info.Resumed ? "(resumed previous anonymous session: same URL and token)" : "(shown once)");
    out += '\n';
  }
  if (info.ExpiresAt != system_clock::time_point{}) {
    field(out, "Expires");
    out += format_local_clock(info.ExpiresAt);
    out += " (";
    // Time left, from now to the expiry, to the nearest second.
    out += format_duration(round_duration(until(now(), info.ExpiresAt), std::chrono::seconds(1)));
    out += ")\n";
  }
  // The session passes the token only on its first connection, so the block printed after a
  // reconnect has no example.
  if (!url.empty() && !token.empty()) {
    std::string_view base = trim_trailing_slashes(info.PublicURL);
    out += "\n  ";
    c(out, kDim, "Try it:");
    out += "\n    curl ";
    // Quoting must see the real bytes to decide what a shell would act on, so it comes first and
    // the terminal escaping last.
    out += safe(curl_url_word(std::string(base) + "/v1/models"));
    // Prints a backslash at the line's end, which makes the shell read both lines as one command.
    out += " \\\n      -H ";
    out += safe(curl_auth_word(info.ConsumerToken));
    out += "\n    # OpenAI SDK: base_url=";
    out += text::quote(std::string(base) + "/v1");
    out += " api_key=";
    out += text::quote(info.ConsumerToken);
    out += '\n';
  }
  if (!info.ChatURL.empty()) {
    out += "\n  ";
    c(out, kDim, "Try it in your browser:");
    out += "\n    ";
    c(out, kBold, safe(info.ChatURL));
    out += '\n';
    // A signed-in session has a chat link without a token, so the warning depends on the token and
    // not on the link.
    if (!token.empty()) {
      out += "    ";
      c(out, kYellow, "This link contains your access token: don't share it.");
      out += '\n';
    }
  }
  if (info.Anonymous) {
    out += "\n  ";
    c(out, kYellow, "Anonymous session. Sign up and run `harlune login` to keep it permanently.");
    out += '\n';
  }
  out += '\n';
  line(out);
}

void textUI::Providers(std::span<const ProviderInfo> providers) {
  std::string out;
  if (providers.empty()) {
    out += "  ";
    c(out, kYellow,
      "No local model servers found. Start Ollama/LM Studio/vLLM, use --provider <url>, or run `harlune install`.");
    out += '\n';
    line(out);
    return;
  }
  out += "  ";
  c(out, kBold, "Providers");
  out += '\n';
  for (const ProviderInfo& p : providers) {
    out += "   - ";
    out += safe(p.Label);
    out += "  [";
    for (size_t i = 0; i < p.Dialects.size(); ++i) {
      if (i > 0) out += ',';
      out += safe(p.Dialects[i]);
    }
    out += "]  ";
    // The full count, even when the list below is cut short.
    out += std::to_string(p.Models.size());
    out += " model(s)\n";
    // With 11 models and no verbose output, 8 are listed and the last line says "... and 3 more".
    // Verbose output makes `shown` the full size, so that line does not appear.
    size_t shown = verbose ? p.Models.size() : std::min(p.Models.size(), kModelsShown);
    for (size_t i = 0; i < shown; ++i) {
      out += "       ";
      c(out, kDim, safe(p.Models[i]));
      out += '\n';
    }
    if (shown < p.Models.size()) {
      out += "       ";
      c(out, kDim, "... and " + std::to_string(p.Models.size() - shown) + " more");
      out += '\n';
    }
  }
  line(out);
}

}  // namespace harlune::ui
