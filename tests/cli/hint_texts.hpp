// The words the agent prints when it finds no local model server.
#pragma once

#include <string>

namespace harlune::cli {

inline const std::string kNoServer1 = "No local model server found. Install one in a minute: harlune install ollama";
inline const std::string kNoServer2 =
    "  Without a native install: harlune install ollama --method docker  (see also `harlune install --help`)";
inline const std::string kContinuing =
    "Continuing without a local model; the tunnel will pick one up when it appears.";

}  // namespace harlune::cli
