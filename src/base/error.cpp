/*
 * Builds and walks linked error chains. Wrapping puts a new node in front and moves the old chain
 * beneath it, so nodes are shared between handles rather than copied. The searches and the full
 * text follow the cause pointers from the outermost link inward.
 */
#include "base/error.hpp"

namespace harlune {

Error Error::make(std::string message) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->text = std::move(message);
  return e;
}

std::string Error::message() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    // Links without text add no separator: "open", "" and "denied" give "open: denied".
    if (!out.empty() && !n->text.empty()) out += ": ";
    out += n->text;
  }
  return out;
}

const std::string& Error::own() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

bool Error::is(const Error& fixed) const {
  // An empty error matches nothing, not even another empty one.
  if (!fixed.node_) return false;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == fixed.node_.get()) return true;
  }
  return false;
}

Error wrap(Error cause, std::string context) {
  if (!cause) return cause;
  Error e = Error::make(std::move(context));
  e.node_->cause = std::move(cause.node_);
  return e;
}

Error timeout_error(std::string message) { return Error::with(TimeoutKind{}, std::move(message)); }

bool is_timeout(const Error& err) { return err.as<TimeoutKind>() != nullptr; }
bool is_canceled(const Error& err) { return err.as<CanceledKind>() != nullptr; }

}  // namespace harlune
