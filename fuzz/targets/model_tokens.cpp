// The model a request names (from its path and its body) and the token count
// at the end of a response. The input is "<path>\n<cut points>\n<body>": the
// body is also fed to the tail buffer in pieces cut where the second line
// says, and the count must not depend on where the stream was cut.
#include "fuzz_target.hpp"
#include "modelapi/model_name.hpp"
#include "proxy/tokens.hpp"

using namespace harlune;
using namespace harlune::proxy;

static void checkModel(const std::string& model, std::string_view from) {
  if (model.empty()) return;
  FUZZ_CHECK(from.find(model) != std::string_view::npos, model);
}

FUZZ_TARGET(model_tokens) {
  fuzz::Reader in{input};
  std::string_view path = in.next();
  std::string_view cuts = in.next();
  std::string_view body = in.rest;

  checkModel(modelFromPath(path), path);
  std::string fromBody = modelFromBody(body.substr(0, kBodyHeadBytes));
  checkModel(fromBody, body);
  FUZZ_CHECK(fromBody.size() <= 200 * 4 && fromBody.find('"') == std::string::npos &&
                 fromBody.find('\\') == std::string::npos,
             fromBody);

  std::string_view whole = body.size() > kTailBytes ? body.substr(body.size() - kTailBytes) : body;
  std::int64_t want = TokensFromTail(whole);
  FUZZ_CHECK(want >= 0, std::to_string(want));

  tailBuffer tail = newTail();
  std::string_view rest = body;
  for (unsigned char c : cuts) {
    std::size_t n = std::min<std::size_t>(rest.size(), std::size_t(c) * 16);
    tail.Write(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  tail.Write(rest);
  FUZZ_CHECK(tail.Bytes() == whole, "the tail buffer kept other bytes than the stream's last ones");
  FUZZ_CHECK(TokensFromTail(tail.Bytes()) == want, "count depends on the cuts");
}
