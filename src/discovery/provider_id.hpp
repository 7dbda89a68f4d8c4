// Stable provider ids derived from base URLs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harlune::discovery {

// "p-" and the base's host, port and path with separators turned into "-"
// and every other character outside [A-Za-z0-9_-] into "_". The scheme is not
// part of it. Ids of 65 bytes or more are cut to 55 bytes plus "-" and the
// FNV-1a hash of the base, so they stay unique within 64 bytes. A base that
// is not a URL gives "p-unknown".
std::string ProviderID(std::string_view base);

// 32-bit FNV-1a of `data`.
std::uint32_t fnv1a32(std::string_view data);

}  // namespace harlune::discovery
