// Faults of user-mode emulation (qemu-user), which runs the test suite of a
// cross build. A test whose subject one of them touches skips just the
// affected check, naming the fault. Each check probes the running system, so
// on the real target, natively, or under a fixed emulator the test runs whole.
#pragma once

namespace harlune::test {

// True when getsockopt(SO_ERROR) hands back errno values in the build
// machine's numbering instead of the target's (qemu-user 7.2 passes the host
// value through untranslated). An asynchronous connect then fails with, say,
// 111 on MIPS, where "connection refused" is 146.
bool socket_errors_untranslated();

// True when this test program runs under a cross build's emulator: tests
// that move hundreds of mebibytes through emulated programs shrink them.
bool emulated();

// The reason to give when skipping because of socket_errors_untranslated().
inline constexpr const char* kSocketErrorsUntranslated =
    "under this emulator getsockopt(SO_ERROR) reports the build machine's errno numbers, so a refused "
    "asynchronous connect has no text on the target";

}  // namespace harlune::test
