# Run at build time: writes the build values into OUTPUT when they changed.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()

# SOURCE_DATE_EPOCH pins the time for reproducible builds (string(TIMESTAMP)
# honours it). Otherwise the time is when this commit was first built here, so
# rebuilding one checkout does not relink for a new time stamp.
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)

set(content "// Generated at build time; do not edit.
#include \"base/build_info.hpp\"

namespace harlune::build {
const char* const Version = \"${VERSION}\";
const char* const Commit = \"${commit}\";
const char* const Time = \"${built}\";
const char* const OS = \"${OS}\";
const char* const Arch = \"${ARCH}\";
}  // namespace harlune::build
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND old MATCHES "Commit = \"${commit}\";")
  return()
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
