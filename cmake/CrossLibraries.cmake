# Libraries of a cross build, where the build machine's compiled Boost and
# OpenSSL are of the wrong architecture.
#
# Boost's headers serve every target, so the build machine's copy is used
# (through a directory that holds only boost/, so none of the build machine's
# C library headers can shadow the target's); Boost.JSON and Boost.URL compile
# from their header-only sources in one translation unit. OpenSSL is built for
# the target by scripts/mips-openssl, whose prefix HARLUNE_OPENSSL_ROOT names.

find_path(HARLUNE_BOOST_INCLUDE boost/version.hpp PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(STRINGS ${HARLUNE_BOOST_INCLUDE}/boost/version.hpp _boost_version REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* " "" _boost_version "${_boost_version}")
if(_boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later is needed; ${HARLUNE_BOOST_INCLUDE} has ${_boost_version}")
endif()
set(_boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${_boost_only})
file(CREATE_LINK ${HARLUNE_BOOST_INCLUDE}/boost ${_boost_only}/boost SYMBOLIC)

# Imported, so its directory is a system one and Boost's warnings stay quiet.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_boost_only})
add_library(harlune_boost_sources STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_sources.cpp)
target_link_libraries(harlune_boost_sources PUBLIC Boost::headers)
add_library(Boost::json ALIAS harlune_boost_sources)
add_library(Boost::url ALIAS harlune_boost_sources)

set(HARLUNE_OPENSSL_ROOT "" CACHE PATH "OpenSSL built for the target (scripts/mips-openssl prints it)")
if(NOT EXISTS "${HARLUNE_OPENSSL_ROOT}/include/openssl/ssl.h" OR NOT EXISTS "${HARLUNE_OPENSSL_ROOT}/lib/libcrypto.a")
  message(FATAL_ERROR "HARLUNE_OPENSSL_ROOT must name OpenSSL built for the target (got '${HARLUNE_OPENSSL_ROOT}')")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${HARLUNE_OPENSSL_ROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${HARLUNE_OPENSSL_ROOT}/include
  # OpenSSL's 64-bit counters need libatomic where the target has no 64-bit atomics.
  INTERFACE_LINK_LIBRARIES "Threads::Threads;atomic")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${HARLUNE_OPENSSL_ROOT}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# hiredis (the relay's Redis reply reader and command formatter) built for the
# target by scripts/mips-hiredis, whose prefix HARLUNE_HIREDIS_ROOT names.
set(HARLUNE_HIREDIS_ROOT "" CACHE PATH "hiredis built for the target (scripts/mips-hiredis prints it)")
if(NOT EXISTS "${HARLUNE_HIREDIS_ROOT}/include/hiredis/hiredis.h" OR NOT EXISTS "${HARLUNE_HIREDIS_ROOT}/lib/libhiredis.a")
  message(FATAL_ERROR "HARLUNE_HIREDIS_ROOT must name hiredis built for the target (got '${HARLUNE_HIREDIS_ROOT}')")
endif()
set(HIREDIS_LIBRARY ${HARLUNE_HIREDIS_ROOT}/lib/libhiredis.a CACHE FILEPATH "" FORCE)
set(HIREDIS_INCLUDE ${HARLUNE_HIREDIS_ROOT}/include CACHE PATH "" FORCE)
