// The names of the operating system and processor the agent is built for,
// as hello announces them ("linux", "mips").
#pragma once

#include <string_view>

namespace harlune::protocol {

inline constexpr std::string_view kHostOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

inline constexpr std::string_view kHostArch =
#if defined(__mips__) && defined(__mips64)
#if defined(__MIPSEB__)
    "mips64";
#else
    "mips64le";
#endif
#elif defined(__mips__)
#if defined(__MIPSEB__)
    "mips";
#else
    "mipsle";
#endif
#elif defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "386";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__powerpc64__)
    "ppc64";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

}  // namespace harlune::protocol
