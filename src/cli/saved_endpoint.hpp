// The endpoint remembered in the configuration file while the tunnel runs:
// the user's pick is saved for the next start, and a saved slug that turned
// out not to exist any more is removed. A failure is a warning only; the
// tunnel goes on either way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

// Loads the file at `configPath`, applies `change` and saves it (also when
// nothing changed). A failure to load or save is reported through `ui` as
// "<failureWords>: <error>".
void updateSavedEndpoint(const std::string& configPath, ui::UI& ui, const std::function<void(config::File&)>& change,
                         std::string_view failureWords);

using EndpointCallback = std::function<void(const std::string& slug)>;

// Saves the slug as the file's endpoint. `ui` must outlive the callback.
EndpointCallback rememberEndpoint(std::string configPath, ui::UI& ui);
// Clears the file's endpoint when it is exactly the slug (letter case
// counts). `ui` must outlive the callback.
EndpointCallback forgetEndpoint(std::string configPath, ui::UI& ui);

}  // namespace harlune::cli
