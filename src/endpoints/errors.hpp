// How listing or choosing an endpoint failed. Callers decide by kind: a bad
// token is not retried, a server without named endpoints falls back to the
// default endpoint, a transient failure is retried with backoff, any other
// refusal ends the attempt, and a missing or ambiguous choice sends the user
// back to --endpoint.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "endpoints/endpoint.hpp"

namespace harlune::endpoints {

// The server refused the agent token (HTTP 401 or 403). Compared by identity.
const Error& ErrTokenRejected();
// The server has no named endpoints (HTTP 404 on the listing): only the
// workspace's default endpoint exists. Compared by identity.
const Error& ErrNotSupported();

// Worth another try later: no answer, 408, 429, 5xx or an unreadable
// listing. The error's text is the wrapped cause's.
struct TransientError {};
Error transientError(Error cause);

// Any other refusal. Text: "listing endpoints failed (HTTP <Status>): <Message>".
struct HTTPError {
  int Status = 0;
  std::string Message;
};
Error httpError(int status, std::string message);

// The requested slug matches no endpoint. Text:
// "endpoint "<Slug>" not found. Valid endpoints: <SlugList(Valid)>".
struct NotFoundError {
  std::string Slug;
  std::vector<Endpoint> Valid;
};
Error notFoundError(std::string slug, std::vector<Endpoint> valid);

// Several custom endpoints and no slug: the user has to choose one of
// Candidates (at least two).
struct PickNeededError {
  std::vector<Endpoint> Candidates;
};
Error pickNeededError(std::vector<Endpoint> candidates);

}  // namespace harlune::endpoints
