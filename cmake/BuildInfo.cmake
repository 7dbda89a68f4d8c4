# Build values: version, short commit id, build time and target platform.
# The commit and time are refreshed on every build by a small script, which
# rewrites the generated source only when a value changed.

string(TOLOWER "${CMAKE_SYSTEM_NAME}" HARLUNE_OS)
if(HARLUNE_OS STREQUAL "darwin")
  # already the Go-style name
elseif(HARLUNE_OS STREQUAL "")
  set(HARLUNE_OS "unknown")
endif()

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _proc)
if(_proc MATCHES "^(x86_64|amd64)$")
  set(HARLUNE_ARCH "amd64")
elseif(_proc MATCHES "^(aarch64|arm64)$")
  set(HARLUNE_ARCH "arm64")
elseif(_proc MATCHES "^(i[3-6]86|x86)$")
  set(HARLUNE_ARCH "386")
elseif(_proc MATCHES "^arm")
  set(HARLUNE_ARCH "arm")
elseif(_proc MATCHES "^mips64")
  if(CMAKE_CXX_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    set(HARLUNE_ARCH "mips64le")
  else()
    set(HARLUNE_ARCH "mips64")
  endif()
elseif(_proc MATCHES "^mips")
  if(CMAKE_CXX_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    set(HARLUNE_ARCH "mipsle")
  else()
    set(HARLUNE_ARCH "mips")
  endif()
elseif(_proc MATCHES "^(ppc64le|powerpc64le)$")
  set(HARLUNE_ARCH "ppc64le")
elseif(_proc MATCHES "^riscv64$")
  set(HARLUNE_ARCH "riscv64")
elseif(_proc MATCHES "^s390x$")
  set(HARLUNE_ARCH "s390x")
else()
  set(HARLUNE_ARCH "${_proc}")
endif()

set(_generated ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(harlune_buildinfo_refresh
  BYPRODUCTS ${_generated}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DOUTPUT=${_generated}
    -DVERSION=${PROJECT_VERSION}
    -DOS=${HARLUNE_OS}
    -DARCH=${HARLUNE_ARCH}
    -P ${PROJECT_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  COMMENT "Refreshing build values"
  VERBATIM)

add_library(harlune_buildinfo STATIC ${_generated})
add_dependencies(harlune_buildinfo harlune_buildinfo_refresh)
target_include_directories(harlune_buildinfo PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(harlune_buildinfo PRIVATE -Wall -Wextra -Werror)
