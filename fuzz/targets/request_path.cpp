// The allow-list and the request path of a relayed request. The input is
// "<method>\n<path>". What the allow-list accepts must be a model-API route
// without dot segments, and the URL the proxy builds must carry the very path
// that was checked, with no raw control byte, space or backslash in it.
#include <boost/url/parse.hpp>

#include "fuzz_target.hpp"
#include "modelapi/request_path.hpp"
#include "modelapi/routes.hpp"
#include "proxy/target_url.hpp"

using namespace harlune;
using namespace harlune::proxy;

static bool hasDotSegment(std::string_view path) {
  for (;;) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

FUZZ_TARGET(request_path) {
  fuzz::Reader in{input};
  std::string_view method = in.next();
  std::string_view path = in.rest;

  auto parsed = parseRequestPath(path);
  bool allowed = AllowedPath(method, path);
  if (allowed) {
    FUZZ_CHECK(parsed, std::string(path));
    const std::string& decoded = parsed->decodedPath;
    FUZZ_CHECK(!hasDotSegment(decoded), decoded);
    FUZZ_CHECK(decoded.starts_with("/v1/") || decoded.starts_with("/v1beta/") || decoded.starts_with("/api/"), decoded);
    // Under a model prefix only model names follow: no byte a server might
    // read as a separator or line end, no empty segment.
    for (std::string_view prefix : {"/v1/models/", "/v1beta/models/"}) {
      if (!decoded.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(decoded).substr(prefix.size());
      FUZZ_CHECK(rest.find_first_of(std::string_view("\\\r\n\0", 4)) == std::string_view::npos, decoded);
      FUZZ_CHECK(rest.empty() || (!rest.starts_with('/') && !rest.ends_with('/') &&
                                  rest.find("//") == std::string_view::npos),
                 decoded);
    }
  }
  if (!parsed) return;

  const std::string base = "http://127.0.0.1:11434/base";
  auto url = buildURL(base, path);
  FUZZ_CHECK(url, std::string(path) + ": " + url.error().message());
  for (unsigned char c : *url) {
    FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '\\', *url);
  }
  auto back = boost::urls::parse_uri(*url);
  FUZZ_CHECK(back, *url);
  FUZZ_CHECK(back->encoded_host_and_port() == "127.0.0.1:11434", *url);
  FUZZ_CHECK(std::string(back->path()) == "/base" + parsed->decodedPath, *url + " is not /base" + parsed->decodedPath);
  FUZZ_CHECK(!back->has_fragment(), *url);
}
