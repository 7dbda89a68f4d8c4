// Error values. An Error is a cheap, copyable handle to an immutable chain of
// messages: each link has its own text, an optional wrapped cause and an
// optional typed payload that tells the error's kind. A default-constructed
// Error means "no error". Nothing here throws.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace harlune {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error make(std::string message);
  // A new error of kind P: `err.as<P>()` finds `payload` anywhere in the chain.
  template <class P>
  static Error with(P payload, std::string message) {
    Error e = make(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text: "context: cause text" down the chain. Empty when ok().
  std::string message() const;
  // This link's own words, without the cause.
  const std::string& own() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;

  // The first payload of type P in the chain, or nullptr.
  template <class P>
  const P* as() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (const P* p = std::any_cast<P>(&n->payload)) return p;
    }
    return nullptr;
  }

  // Identity test through the chain, for fixed errors made once and shared.
  bool is(const Error& fixed) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<Node> cause;
    std::any payload;
  };
  friend Error wrap(Error cause, std::string context);
  template <class P>
  friend Error wrap_with(P payload, Error cause, std::string context);
  std::shared_ptr<Node> node_;
};

// "context: cause". Wrapping an empty Error gives an empty Error, so
// `return wrap(maybeErr, "...")` is safe on the success path.
Error wrap(Error cause, std::string context);

// Like wrap, and marks the new link with a kind payload.
template <class P>
Error wrap_with(P payload, Error cause, std::string context) {
  if (!cause) return cause;
  Error e = wrap(std::move(cause), std::move(context));
  e.node_->payload = std::move(payload);
  return e;
}

// Kind payload of a time-out (a deadline passed, an I/O time limit hit).
struct TimeoutKind {};
// Kind payload of a cancellation: the operation stopped because its context ended.
struct CanceledKind {};

Error timeout_error(std::string message);
bool is_timeout(const Error& err);
bool is_canceled(const Error& err);

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning the error branch of a Result.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace harlune
