# Shared compile settings and the helpers that declare subsystems and tests.

add_library(harlune_settings INTERFACE)
target_compile_options(harlune_settings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers
  # g++ 12 at -O2 flags Asio's coroutine frame allocator (aligned_alloc paired
  # with its own sized delete) as mismatched; the pairing is correct.
  -Wno-mismatched-new-delete)
# g++ 12 reports out-of-bounds copies inside std::string's operator+ and
# append once they are inlined at -O2 and above (GCC bugs 105329, 105651),
# in code that only concatenates strings. Later compilers fixed the analysis,
# so the checks stay on for them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(harlune_settings INTERFACE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()
target_compile_definitions(harlune_settings INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_PROCESS_USE_STD_FS
  # Boost.Process watches children through pidfd_open by default, which
  # kernels before 5.3 lack and older container seccomp profiles refuse;
  # every launch then fails after the fork. SIGCHLD-based waiting works
  # everywhere.
  BOOST_PROCESS_V2_DISABLE_PIDFD_OPEN
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_include_directories(harlune_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Boost lives in system include directories, so its own warnings never fail our build.
target_link_libraries(harlune_settings INTERFACE
  Boost::headers Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# 64-bit atomics are library calls on targets without such instructions
# (32-bit MIPS); libatomic supplies them there.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> counter;
int main() { return static_cast<int>(counter.fetch_add(1)); }" HARLUNE_ATOMIC64_INLINE)
if(NOT HARLUNE_ATOMIC64_INLINE)
  target_link_libraries(harlune_settings INTERFACE atomic)
endif()
if(HARLUNE_SANITIZE)
  target_compile_options(harlune_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(harlune_settings INTERFACE -fsanitize=address,undefined)
endif()

# The fuzz build instruments everything for coverage and checks memory and
# undefined behaviour. clang 16 still reports __cpp_concepts as 201907, and
# libstdc++ 12 then hides <expected>; clang 16 implements what the newer
# value stands for. Warnings of another compiler do not fail this build.
if(HARLUNE_FUZZ)
  target_compile_options(harlune_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=all -U__cpp_concepts -D__cpp_concepts=202002L
    -Wno-error -Wno-builtin-macro-redefined)
  target_link_options(harlune_settings INTERFACE -fsanitize=address,undefined)
endif()

# The precompiled header carries Asio, Beast and Boost.JSON. It is built once
# (on harlune_pch) and reused by every target that talks to the network, so
# the heavy headers are parsed a single time per build.
add_library(harlune_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(harlune_pch PUBLIC harlune_settings)
# Named through the include path, not by its absolute path, so the generated
# wrapper is the same in every clone and ccache can reuse the header.
target_precompile_headers(harlune_pch PRIVATE <pch.hpp>)

function(harlune_use_pch target)
  target_precompile_headers(${target} REUSE_FROM harlune_pch)
endfunction()

# Unity builds compile a target's sources in batches: the Asio, Beast and
# coroutine templates every file instantiates are then compiled once per
# batch rather than once per file, which halves a cold build on two cores.
# Batches stay small so that touching one file recompiles only a few.
option(HARLUNE_UNITY "Compile sources in unity batches" ON)
set(HARLUNE_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
function(harlune_unity target)
  if(HARLUNE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HARLUNE_UNITY_BATCH})
    # In a batch, a file's own anonymous-namespace types look to g++ as if
    # a header used them; the warning is meant for real headers only.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# harlune_subsystem(name [DEPS other...]) builds src/<name>/*.cpp into the
# static library harlune_<name>. Subsystems whose folder has no sources yet
# become interface libraries so that dependants link regardless.
function(harlune_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND deps harlune_${dep})
  endforeach()
  if(sources)
    add_library(harlune_${name} STATIC ${sources})
    target_link_libraries(harlune_${name} PUBLIC harlune_settings ${deps})
    harlune_use_pch(harlune_${name})
    harlune_unity(harlune_${name})
  else()
    add_library(harlune_${name} INTERFACE)
    target_link_libraries(harlune_${name} INTERFACE harlune_settings ${deps})
  endif()
endfunction()
