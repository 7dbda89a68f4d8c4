#include "modelapi/model_name.hpp"

#include <boost/regex.hpp>

#include "base/char_count.hpp"

namespace harlune::proxy {

namespace {

constexpr std::size_t kMaxModelChars = 200;

const boost::regex& pathModel() {
  static const boost::regex re("/models/([^/:?]+)");
  return re;
}

// The name's length limit counts characters, not bytes, so it is checked
// after the match (see modelFromBody); the class itself stops at the first
// quote or backslash, which keeps the match linear.
const boost::regex& bodyModel() {
  static const boost::regex re(R"re("model"[ \t\n\f\r]*:[ \t\n\f\r]*"([^"\\]+)")re");
  return re;
}

}  // namespace

std::string modelFromPath(std::string_view path) {
  boost::cmatch m;
  try {
    if (boost::regex_search(path.data(), path.data() + path.size(), m, pathModel())) return m.str(1);
  } catch (const std::exception&) {
    // the matcher gave up: no model
  }
  return {};
}

std::string modelFromBody(std::string_view head) {
  // Every match starts with the quoted key, so the expression is tried only
  // where the key occurs, leftmost first.
  static constexpr std::string_view kKey = "\"model\"";
  const char* end = head.data() + head.size();
  try {
    for (std::size_t at = head.find(kKey); at != std::string_view::npos; at = head.find(kKey, at + 1)) {
      boost::cmatch m;
      if (!boost::regex_search(head.data() + at, end, m, bodyModel(), boost::match_continuous)) continue;
      // A name over the limit fails the match at this place only.
      if (text::char_count(std::string_view(m[1].first, m[1].second)) <= kMaxModelChars) return m.str(1);
    }
  } catch (const std::exception&) {
    // the matcher gave up: no model
  }
  return {};
}

}  // namespace harlune::proxy
