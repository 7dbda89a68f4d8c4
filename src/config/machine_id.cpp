// The machine id: a random UUID made on first use and kept in the file.
#include "config/config.hpp"

#include "base/secure_random.hpp"

#include <cstdio>
#include <cstdlib>

namespace harlune::config {

std::string NewUUID() {
  unsigned char b[16];
  if (Error err = secure_random(b, sizeof b)) {
    // Without a secure source every id could collide with another machine's;
    // no working Linux system gets here.
    std::fprintf(stderr, "fatal: no secure random source: %s\n", err.message().c_str());
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

Error EnsureMachineID(const std::string& path, File& file) {
  if (!file.MachineID.empty()) return {};
  file.MachineID = NewUUID();
  return Save(path, file);
}

}  // namespace harlune::config
