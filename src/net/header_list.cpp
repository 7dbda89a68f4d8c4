/*
 * Finds the first header with the given name, ignoring letter case; the result points into the
 * caller's list.
 */
#include "base/text.hpp"
#include "net/http_client.hpp"

namespace harlune::net {

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equal_fold(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace harlune::net
