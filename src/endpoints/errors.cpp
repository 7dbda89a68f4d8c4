/*
 * Builds the errors for failed listings and choices, pairing the text a user reads with a typed
 * record that callers can inspect. The two fixed errors are function-local statics, so each call
 * returns the same object, which comparison by identity relies on. In the other functions the text
 * is composed before its parts are moved into the record.
 */
#include "endpoints/errors.hpp"

#include "base/text.hpp"
#include "endpoints/choose.hpp"

namespace harlune::endpoints {

const Error& ErrTokenRejected() {
  static const Error e = Error::make("token rejected");
  return e;
}

const Error& ErrNotSupported() {
  static const Error e = Error::make("server does not support endpoints");
  return e;
}

Error transientError(Error cause) {
  // An empty own text keeps the message exactly the cause's.
  return wrap_with(TransientError{}, std::move(cause), "");
}

Error httpError(int status, std::string message) {
  std::string text = "listing endpoints failed (HTTP " + std::to_string(status) + "): " + message;
  return Error::with(HTTPError{.Status = status, .Message = std::move(message)}, std::move(text));
}

Error notFoundError(std::string slug, std::vector<Endpoint> valid) {
  std::string text = "endpoint " + text::quote(slug) + " not found. Valid endpoints: " + SlugList(valid);
  return Error::with(NotFoundError{.Slug = std::move(slug), .Valid = std::move(valid)}, std::move(text));
}

Error pickNeededError(std::vector<Endpoint> candidates) {
  // The first candidate's slug completes the example command; the test keeps front() from being
  // called on an empty list.
  std::string first = candidates.empty() ? std::string() : candidates.front().Slug;
  std::string text = "this workspace has " + std::to_string(candidates.size()) + " endpoints (" + SlugList(candidates) +
                     "): choose one with --endpoint <slug> (or HARLUNE_ENDPOINT=<slug>), e.g. harlune --endpoint " +
                     first;
  return Error::with(PickNeededError{.Candidates = std::move(candidates)}, std::move(text));
}

}  // namespace harlune::endpoints
