// Values fixed when the program is built (see cmake/WriteBuildInfo.cmake).
#pragma once

namespace harlune::build {
extern const char* const Version;  // "0.3.0"
extern const char* const Commit;   // short commit id, or "unknown" outside git
extern const char* const Time;     // RFC 3339 UTC
extern const char* const OS;       // Go-style operating system name: "linux"
extern const char* const Arch;     // Go-style architecture name: "amd64", "mips", ...
}  // namespace harlune::build
