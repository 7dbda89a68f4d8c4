// One fuzz target: a function that takes arbitrary bytes, runs one decoder
// on them and checks what the decoder promises. The same source builds two
// ways: as libFuzzer's entry point (the fuzz build) and as an entry in the
// table the corpus replay walks (every normal build, run by the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace harlune::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target to the replay table; returns true so it can initialise a
// static.
bool registerTarget(const char* name, Entry entry);

// Ends the run on a broken promise: the fuzzer keeps the input, the replay
// reports the file it was reading.
[[noreturn]] inline void checkFailed(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

// Splits a fuzzer input into parts at a separator byte sequence, so one input
// can carry several fields (a method and a path, a stream and its cut points).
struct Reader {
  std::string_view rest;
  // The text up to the next `sep` (or the end), removed from the input.
  std::string_view next(std::string_view sep = "\n") {
    std::size_t at = rest.find(sep);
    std::string_view part = rest.substr(0, at);
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + sep.size());
    return part;
  }
  // A part that says its own length: two bytes of length, high byte first,
  // then that many bytes (fewer where the input ends).
  std::string_view sized() {
    std::size_t n = std::size_t(byte()) << 8;
    n |= byte();
    std::string_view part = rest.substr(0, n);
    rest.remove_prefix(part.size());
    return part;
  }
  // One byte, 0 when the input is used up.
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    std::uint8_t b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
};

}  // namespace harlune::fuzz

#define FUZZ_CHECK(cond, detail)                                       \
  do {                                                                 \
    if (!(cond)) ::harlune::fuzz::checkFailed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// FUZZ_TARGET(name) { ... uses `input` (std::string_view) ... }
#ifdef HARLUNE_LIBFUZZER
#define FUZZ_TARGET(name)                                                                \
  static void fuzz_body_##name(std::string_view input);                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {    \
    fuzz_body_##name(std::string_view(reinterpret_cast<const char*>(data), size));       \
    return 0;                                                                            \
  }                                                                                      \
  static void fuzz_body_##name(std::string_view input)
#else
#define FUZZ_TARGET(name)                                                                              \
  static void fuzz_body_##name(std::string_view input);                                                \
  static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size) {                           \
    fuzz_body_##name(std::string_view(reinterpret_cast<const char*>(data), size));                     \
    return 0;                                                                                          \
  }                                                                                                    \
  [[maybe_unused]] static const bool fuzz_registered_##name =                                          \
      ::harlune::fuzz::registerTarget(#name, fuzz_entry_##name);                                       \
  static void fuzz_body_##name(std::string_view input)
#endif
