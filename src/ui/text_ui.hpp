// The human-readable console form: time-stamped lines, optional ANSI colour.
#pragma once

#include <mutex>
#include <ostream>

#include "ui/ui.hpp"

namespace harlune::ui {

class textUI final : public UI {
 public:
  // `now` must be set; `w` must outlive this object.
  textUI(std::ostream& w, bool color, bool verbose, Clock now);

  void Bye() override;
  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Online(const OnlineInfo& info) override;
  void Providers(std::span<const ProviderInfo> providers) override;
  void Request(const RequestRecord& record) override;
  void State(std::string_view state, std::string_view detail) override;
  void Warn(std::string_view message) override;

 private:
  // Appends `text` to `out`, wrapped in the colour `code` when colour is on.
  void c(std::string& out, std::string_view code, std::string_view text) const;
  // Starts a line with the dim local HH:MM:SS stamp and two spaces.
  std::string stamped() const;
  // A line whose text is one message, optionally coloured.
  void message(std::string_view code, std::string_view text);
  // Writes a finished report under the lock.
  void line(const std::string& text);

  std::mutex mu;
  std::ostream& w;
  const bool color;
  const bool verbose;
  const Clock now;
};

}  // namespace harlune::ui
