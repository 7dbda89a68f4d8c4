/*
 * Builds the chat page link in one pass: trimmed base, fixed path, then at most one suffix, whose
 * values go through queryEscape.
 */
#include "tunnel/chat.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "config/config.hpp"

namespace harlune::tunnel {

namespace {

// Letters, digits, "-", "_", "." and "~" stay; a space becomes "+"; every
// other byte becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

}  // namespace

std::string ChatURL(std::string_view appURL, std::string_view publicURL, std::string_view token,
                    std::string_view endpoint) {
  std::string_view base = appURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // An app URL made only of slashes is empty after the trimming and gets the default too.
  std::string link(base.empty() ? config::DefaultAppURL : base);
  link += "/chat";
  // A token takes precedence: the endpoint is then left out even if given.
  if (!token.empty()) {
    link += "#url=" + queryEscape(publicURL) + "&token=" + queryEscape(token);
  } else if (!endpoint.empty()) {
    link += "?endpoint=" + queryEscape(endpoint);
  }
  return link;
}

}  // namespace harlune::tunnel
