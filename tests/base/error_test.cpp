/*
 * Checks how errors carry text, kind and identity through layers of wrapping. Each wrap puts its
 * text in front of the cause's message, while lookups by kind or identity search down the chain.
 * An empty error means success and stays empty when wrapped.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace harlune {
namespace {

struct StatusKind {
  int status;
};

TEST(Error, EmptyIsSuccessAndWrapKeepsItEmpty) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_TRUE(wrap(none, "parse x").ok());
  EXPECT_EQ(none.message(), "");
}

TEST(Error, WrapBuildsContextChain) {
  Error root = Error::make("unexpected end of input");
  Error wrapped = wrap(wrap(root, "parse /tmp/config.json"), "load");
  EXPECT_EQ(wrapped.message(), "load: parse /tmp/config.json: unexpected end of input");
  EXPECT_EQ(wrapped.own(), "load");
  EXPECT_EQ(wrapped.cause().message(), "parse /tmp/config.json: unexpected end of input");
}

TEST(Error, KindsAreFoundThroughTheChain) {
  Error status = Error::with(StatusKind{402}, "plan limit");
  Error wrapped = wrap(status, "connect");
  // Null means no layer has the kind, so this must stop the test before the dereference below.
  ASSERT_NE(wrapped.as<StatusKind>(), nullptr);
  EXPECT_EQ(wrapped.as<StatusKind>()->status, 402);
  EXPECT_EQ(wrapped.as<TimeoutKind>(), nullptr);

  // The kind sits on the new outer layer here, since the cause carries none.
  Error marked = wrap_with(StatusKind{7}, Error::make("cause"), "outer");
  EXPECT_EQ(marked.as<StatusKind>()->status, 7);
  EXPECT_EQ(marked.message(), "outer: cause");
}

TEST(Error, FixedErrorsCompareByIdentity) {
  static const Error fixed = Error::make("token rejected");
  Error lookalike = Error::make("token rejected");
  EXPECT_TRUE(wrap(fixed, "fetch").is(fixed));
  // Equal text is not enough: lookalike was made by a separate call.
  EXPECT_FALSE(lookalike.is(fixed));
  EXPECT_FALSE(Error{}.is(fixed));
  EXPECT_FALSE(fixed.is(Error{}));
}

TEST(Error, TimeoutsAreRecognisable) {
  EXPECT_TRUE(is_timeout(wrap(timeout_error("i/o timeout"), "GET http://x")));
  EXPECT_FALSE(is_timeout(Error::make("connection refused")));
  EXPECT_FALSE(is_canceled(timeout_error("i/o timeout")));
}

}  // namespace
}  // namespace harlune
