// The machine-readable console form: one JSON object per line, each with an
// "event" key and the UTC time "ts", keys in ascending byte order.
#pragma once

#include <boost/json/object.hpp>

#include <mutex>
#include <ostream>

#include "ui/ui.hpp"

namespace harlune::ui {

class jsonUI final : public UI {
 public:
  // `now` must be set; `out` must outlive this object.
  jsonUI(std::ostream& out, Clock now);

  void Bye() override;
  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Online(const OnlineInfo& info) override;
  void Providers(std::span<const ProviderInfo> providers) override;
  void Request(const RequestRecord& record) override;
  void State(std::string_view state, std::string_view detail) override;
  void Warn(std::string_view message) override;

 private:
  // Adds "ts" and writes `event` as one line, all under the lock.
  void emit(boost::json::object event);
  void message(std::string_view kind, std::string_view text);

  std::mutex mu;
  std::ostream& enc;
  const Clock now;
};

}  // namespace harlune::ui
