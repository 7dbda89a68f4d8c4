/*
 * Each change loads the file anew, edits that copy and writes it back, so it builds on what is on
 * disk now. The two factories wrap one such edit of Endpoint in a callback.
 */
#include "cli/saved_endpoint.hpp"

#include <utility>

namespace harlune::cli {

void updateSavedEndpoint(const std::string& configPath, ui::UI& ui, const std::function<void(config::File&)>& change,
                         std::string_view failureWords) {
  Error err;
  if (auto loaded = config::Load(configPath); !loaded) {
    // A failed load skips the save, so an unreadable file is not overwritten.
    err = loaded.error();
  } else {
    change(*loaded);
    err = config::Save(configPath, *loaded);
  }
  if (err) ui.Warn(std::string(failureWords) + ": " + err.message());
}

EndpointCallback rememberEndpoint(std::string configPath, ui::UI& ui) {
  return [configPath = std::move(configPath), &ui](const std::string& slug) {
    updateSavedEndpoint(
        configPath, ui, [&slug](config::File& file) { file.Endpoint = slug; },
        "could not remember the endpoint choice");
  };
}

EndpointCallback forgetEndpoint(std::string configPath, ui::UI& ui) {
  return [configPath = std::move(configPath), &ui](const std::string& slug) {
    updateSavedEndpoint(
        configPath, ui,
        [&slug](config::File& file) {
          // With "b" on file, forgetting "a" leaves "b" in place.
          if (file.Endpoint == slug) file.Endpoint.clear();
        },
        "could not remove the saved endpoint");
  };
}

}  // namespace harlune::cli
