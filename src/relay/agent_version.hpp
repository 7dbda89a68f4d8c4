// Agent versions as the "x-cli-version" handshake header carries them, for
// the relay's minimum-version check. Pure logic.
#pragma once

#include <string_view>

namespace harlune::relay {

// Whether `version` is older than `minimum`. Both are dotted numbers with an
// optional leading "v" and optional "-pre-release" and "+build" parts
// ("0.3.0", "v1.2", "1.0.0-rc.1"); missing numbers count as 0, and a
// pre-release comes before its release. A version that cannot be read
// counts as older than any minimum, so an agent that hides its version is
// refused rather than let in. An empty minimum lets everything in.
bool VersionBelow(std::string_view version, std::string_view minimum);

// Whether `version` is written in the form above.
bool VersionReadable(std::string_view version);

}  // namespace harlune::relay
