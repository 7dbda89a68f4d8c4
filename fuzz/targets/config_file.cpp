// The configuration file: any content reads without crashing, and a file
// that reads, written back, reads as the same settings.
#include "config/config.hpp"
#include "fuzz_target.hpp"

using namespace harlune;

FUZZ_TARGET(config_file) {
  auto file = config::Decode(input);
  if (!file) return;
  std::string text = config::Encode(*file);
  auto again = config::Decode(text);
  FUZZ_CHECK(again, text + ": " + again.error().message());
  FUZZ_CHECK(*again == *file, text);
  config::MigrateLegacy(*file);
  FUZZ_CHECK(!config::LooksLikeURL(file->Endpoint), file->Endpoint);
  config::HTTPBase(file->Server);
  config::WSURL(file->Server);
}
