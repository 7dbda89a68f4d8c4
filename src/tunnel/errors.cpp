/*
 * Builds the tunnel's errors by pairing a typed kind, which callers can test for, with the text to
 * show, and holds two fixed errors as shared objects.
 */
#include "tunnel/errors.hpp"

#include <string>


namespace harlune::tunnel {

Error fatal(int code, std::string message, bool upgrade) {
  // Copied first, since `message` is moved into the kind below.
  std::string text = message;
  return Error::with(FatalError{.Code = code, .Message = std::move(message), .Upgrade = upgrade}, std::move(text));
}

Error httpStatus(int status, std::string msg, std::chrono::nanoseconds retryAfter) {
  // Built while `msg` is still intact: 429 and "busy" give "HTTP 429: busy", while Msg keeps just
  // "busy".
  std::string text = "HTTP " + std::to_string(status) + ": " + msg;
  return Error::with(httpStatusError{.Status = status, .Msg = std::move(msg), .RetryAfter = retryAfter}, std::move(text));
}

Error retryAfter(std::chrono::nanoseconds d, Error cause) {
  // An empty own text keeps the message exactly the cause's.
  return wrap_with(retryAfterError{.d = d}, std::move(cause), "");
}

const Error& errSessionExpired() {
  // Created on the first call; later calls return a reference to this same object.
  static const Error e = Error::make("session expired");
  return e;
}

const Error& errDrainedByServer() {
  static const Error e = Error::make("drained by server");
  return e;
}

}  // namespace harlune::tunnel
