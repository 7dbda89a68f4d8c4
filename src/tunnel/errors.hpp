// The error kinds and fixed errors of the tunnel client. How an attempt
// failed decides whether the connect loop stops for good, stops quietly or
// tries again, so each outcome has a kind the loop can test for.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace harlune::tunnel {

// Ends the run for good. The start command shows Message alone and exits 1.
struct FatalError {
  int Code = 0;          // a close code (4401, 4402, ...) or an HTTP status; 0 when neither
  std::string Message;
  bool Upgrade = false;  // the agent is too old for the server
};
// An error of kind FatalError whose text is `message`.
Error fatal(int code, std::string message, bool upgrade = false);

// A refusal by the tunnel server's HTTP API. Text: "HTTP <Status>: <Msg>".
struct httpStatusError {
  int Status = 0;
  std::string Msg;
  std::chrono::nanoseconds RetryAfter{0};  // zero when the server gave none
};
Error httpStatus(int status, std::string msg, std::chrono::nanoseconds retryAfter = {});

// Marks `cause` so that the next attempt comes no sooner than `d`. The text
// is the cause's own.
struct retryAfterError {
  std::chrono::nanoseconds d{0};
};
Error retryAfter(std::chrono::nanoseconds d, Error cause);

// The anonymous session has ended; the connect loop stops without an error.
const Error& errSessionExpired();
// The server asked for a drain and it finished; the client reconnects.
const Error& errDrainedByServer();

}  // namespace harlune::tunnel
