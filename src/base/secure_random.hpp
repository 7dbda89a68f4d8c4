// Bytes from the operating system's cryptographically secure random source.
#pragma once

#include <cstddef>

#include "base/error.hpp"

namespace harlune {

// Fills buf[0..n) from getrandom(2), or from /dev/urandom on kernels that
// lack the system call. An error only when neither source can be read.
Error secure_random(void* buf, std::size_t n);

}  // namespace harlune
