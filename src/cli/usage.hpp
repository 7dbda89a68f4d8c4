// The one usage text of the command line, and the version line.
#pragma once

#include <string>
#include <string_view>

namespace harlune::cli {

// The example of a provider on another machine shown in the usage text.
inline constexpr std::string_view ExampleProviderURL = "http://192.168.1.20:8000";

// The 35-line usage text, ending in a newline.
const std::string& UsageText();

// "harlune <version> (<commit>, <build time>) <os>/<arch>\n"
std::string VersionLine();

}  // namespace harlune::cli
