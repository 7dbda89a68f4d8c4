/*
 * Lets from_chars parse the text, then refuses whatever it tolerates.
 */
#include "net/port_number.hpp"

#include <charconv>

namespace harlune::net {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "80a", where from_chars stops after 80 without error.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace harlune::net
