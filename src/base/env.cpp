/*
 * Copies a variable out of the process environment; an unset one gives empty text.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace harlune {

std::string process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

}  // namespace harlune
