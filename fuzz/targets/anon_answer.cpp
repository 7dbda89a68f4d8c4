// The tunnel server's answer to a request for an anonymous session: the
// session object, the message of a refusal and its Retry-After header. The
// input is "<Retry-After>\n<body>".
#include "fuzz_target.hpp"
#include "tunnel/anon.hpp"
#include "tunnel/state.hpp"

using namespace harlune;

FUZZ_TARGET(anon_answer) {
  fuzz::Reader in{input};
  std::string_view retryAfter = in.next();
  std::string_view body = in.rest;

  auto wait = tunnel::retryAfterSeconds(retryAfter);
  FUZZ_CHECK(wait.count() >= 0 && wait.count() <= 300, std::to_string(wait.count()));
  tunnel::errorMessage(body);
  if (auto session = tunnel::decodeAnonSession(body)) {
    // The session is kept in the state file and must read back from it.
    std::string text = tunnel::encodeAnonState("https://tunnel.example", *session);
    auto saved = tunnel::decodeAnonState(text);
    FUZZ_CHECK(saved && saved->session == *session, text);
  }
}
