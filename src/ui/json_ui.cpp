/*
 * Turns each report into a JSON object and passes it to emit, the one place that touches the clock
 * and the stream. The report methods fill in their own keys without holding the lock; emit then
 * takes it, adds the time, sorts the keys and writes the line. Optional facts in an online event
 * are left out when unset, while the other events carry the same keys each time.
 */
#include "ui/json_ui.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <utility>

#include "base/json.hpp"
#include "base/time_text.hpp"
#include "ui/stream_write.hpp"

namespace harlune::ui {

namespace bj = boost::json;

namespace {

// Copies nothing; the characters are copied when the view is stored in a JSON value, so the source
// need only live until then.
bj::string_view sv(std::string_view s) { return bj::string_view(s.data(), s.size()); }

bj::array strings(const std::vector<std::string>& list) {
  bj::array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(sv(s));
  return out;
}

}  // namespace

jsonUI::jsonUI(std::ostream& out, Clock now) : enc(out), now(std::move(now)) {}

void jsonUI::emit(bj::object event) {
  // Held from reading the clock to the flush, so lines cannot mix and they appear in the order
  // their times were taken.
  std::lock_guard lock(mu);
  event["ts"] = sv(format_rfc3339_utc(now(), TimePrecision::Nanoseconds));
  // The sort makes the order in which the report methods set an event's keys irrelevant.
  std::string text = json::write(json::sorted_keys(event));
  text += '\n';
  write_report(enc, text);
}

void jsonUI::message(std::string_view kind, std::string_view text) {
  bj::object event;
  event["event"] = sv(kind);
  event["message"] = sv(text);
  emit(std::move(event));
}

void jsonUI::Bye() {
  bj::object event;
  event["event"] = "bye";
  emit(std::move(event));
}

// The parameter hides the method of the same name, hence `this->`.
void jsonUI::Error(std::string_view message) { this->message("error", message); }

void jsonUI::Info(std::string_view message) { this->message("info", message); }

void jsonUI::Warn(std::string_view message) { this->message("warn", message); }

void jsonUI::State(std::string_view state, std::string_view detail) {
  bj::object event;
  event["event"] = "state";
  event["state"] = sv(state);
  event["detail"] = sv(detail);
  emit(std::move(event));
}

void jsonUI::Online(const OnlineInfo& info) {
  bj::object event;
  event["event"] = "online";
  event["publicUrl"] = sv(info.PublicURL);
  event["anonymous"] = info.Anonymous;
  // The slug decides for both keys: with a slug but no name, endpointName is written as an empty
  // string.
  if (!info.Endpoint.empty()) {
    event["endpoint"] = sv(info.Endpoint);
    event["endpointName"] = sv(info.EndpointName);
  }
  if (info.Resumed) event["resumed"] = true;
  if (!info.ConsumerToken.empty()) event["consumerToken"] = sv(info.ConsumerToken);
  if (!info.ChatURL.empty()) event["chatUrl"] = sv(info.ChatURL);
  // A default time point, the clock's epoch, stands for "no expiry".
  if (info.ExpiresAt != std::chrono::system_clock::time_point{}) {
    event["expiresAt"] = sv(format_rfc3339_utc(info.ExpiresAt, TimePrecision::Seconds));
  }
  emit(std::move(event));
}

void jsonUI::Providers(std::span<const ProviderInfo> providers) {
  bj::array list;
  list.reserve(providers.size());
  for (const ProviderInfo& p : providers) {
    // Inserted in the record's field order, which the output keeps.
    bj::object item;
    item["id"] = sv(p.ID);
    item["label"] = sv(p.Label);
    item["baseUrl"] = sv(p.BaseURL);
    item["dialects"] = strings(p.Dialects);
    // A provider without models gets null, whereas an empty dialect list is written as [].
    if (p.Models.empty()) item["models"] = nullptr;
    else item["models"] = strings(p.Models);
    list.emplace_back(std::move(item));
  }
  bj::object event;
  event["event"] = "providers";
  event["providers"] = std::move(list);
  emit(std::move(event));
}

void jsonUI::Request(const RequestRecord& record) {
  bj::object event;
  event["event"] = "request";
  event["method"] = sv(record.Method);
  event["path"] = sv(record.Path);
  event["model"] = sv(record.Model);
  event["status"] = record.Status;
  // Whole milliseconds, truncated toward zero.
  event["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(record.Duration).count();
  // Written even when zero, unlike in the text form.
  event["tokens"] = record.Tokens;
  event["provider"] = sv(record.Provider);
  emit(std::move(event));
}

}  // namespace harlune::ui
