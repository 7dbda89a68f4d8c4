// The relay's configuration file, its listen addresses, configured secrets
// and the agent versions it compares. Nothing crashes; a version that reads
// is never below itself, and two versions are never each below the other.
#include "fuzz_target.hpp"
#include "relay/agent_version.hpp"
#include "relay/config.hpp"
#include "relay/secret.hpp"

using namespace harlune;

FUZZ_TARGET(relay_config) {
  if (auto config = relay::ParseConfig(input)) relay::Finish(*config);
  fuzz::Reader in{input};
  std::string_view first = in.next();
  std::string_view second = in.next();
  relay::ParseListen(first);
  relay::ParseSecret(first);
  if (relay::VersionReadable(first)) FUZZ_CHECK(!relay::VersionBelow(first, first), std::string(first));
  if (relay::VersionReadable(first) && relay::VersionReadable(second)) {
    FUZZ_CHECK(!(relay::VersionBelow(first, second) && relay::VersionBelow(second, first)),
               std::string(first) + " / " + std::string(second));
  }
}
