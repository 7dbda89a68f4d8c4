/*
 * Checks how one endpoint is picked from a server's listing, with no network involved. A small
 * builder makes the lists, they go straight into the choosing, filtering, sorting and printing
 * functions, and the results are compared by slug. Failures are checked twice, by error type and
 * by exact message, because callers branch on the type while users read the text. The last test
 * covers the error constructors by themselves. The tests share no state, so they can run in any
 * order.
 */
#include "endpoints/choose.hpp"

#include <gtest/gtest.h>

#include "endpoints/errors.hpp"

namespace harlune::endpoints {
namespace {

// ID and Name are built from the slug before it is moved into the endpoint; after the move its
// content could no longer be relied on. ep("main", true) gives ID "id-main" and Name "Name main".
Endpoint ep(std::string slug, bool isDefault = false, bool enabled = true) {
  Endpoint e;
  e.ID = "id-" + slug;
  e.Name = "Name " + slug;
  e.Slug = std::move(slug);
  e.IsDefault = isDefault;
  e.Enabled = enabled;
  return e;
}

// Keeps the order of the list, so one comparison checks both which endpoints are there and how
// they are ordered.
std::vector<std::string> slugs(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Slug);
  return out;
}

TEST(Choose, BySlug) {
  // The two spellings of the third slug differ in a byte above 0x7f, so folding A to Z alone would
  // not match them.
  const std::vector<Endpoint> list = {ep("main", true), ep("Team-A"), ep("team-\xC3\xA4"), ep("off", false, false)};
  struct Case {
    std::string slug;
    std::string want;
  } cases[] = {
      {"DEFAULT", "main"},                 // the alias, any letter case
      {"main", "main"},
      {"team-a", "Team-A"},                // the server's letter case need not be matched
      {"TEAM-\xC3\x84", "team-\xC3\xA4"},  // nor outside ASCII
      {"off", "off"},                      // a disabled endpoint is still chosen; the caller decides
  };
  for (const Case& c : cases) {
    auto got = Choose(list, c.slug);
    ASSERT_TRUE(got) << c.slug << ": " << got.error().message();
    EXPECT_EQ(got->Endpoint.Slug, c.want) << c.slug;
    EXPECT_EQ(got->Notice, "") << c.slug;
  }
}

// With no endpoint marked as default, the alias is compared like an ordinary slug, ignoring letter
// case.
TEST(Choose, DefaultAliasWithoutDefaultEndpointMatchesASlugNamedDefault) {
  auto got = Choose(std::vector<Endpoint>{ep("a"), ep("Default")}, "default");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Endpoint.Slug, "Default");

  auto none = Choose(std::vector<Endpoint>{ep("a")}, "default");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().as<NotFoundError>(), nullptr);
}

TEST(Choose, UnknownSlugListsEveryEndpoint) {
  const std::vector<Endpoint> list = {ep("b"), ep("main", true), ep("off", false, false)};
  auto got = Choose(list, "nope");
  ASSERT_FALSE(got);
  const NotFoundError* nf = got.error().as<NotFoundError>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Slug, "nope");
  // The error carries the whole list, the default and the disabled endpoint included, in the order
  // given.
  EXPECT_EQ(nf->Valid, list);
  EXPECT_EQ(got.error().message(),
            "endpoint \"nope\" not found. Valid endpoints: b, main (default; alias \"default\"), off");
}

TEST(Choose, WithoutSlug) {
  // The only enabled custom endpoint is chosen, with a notice.
  auto one = Choose(std::vector<Endpoint>{ep("main", true), ep("team"), ep("off", false, false)}, "");
  ASSERT_TRUE(one);
  // The default and the disabled endpoint do not count, so one of the three is left to choose.
  EXPECT_EQ(one->Endpoint.Slug, "team");
  EXPECT_EQ(one->Notice, "Using endpoint team (only one)");

  // No custom endpoint: the default, enabled or not, without notice.
  auto def = Choose(std::vector<Endpoint>{ep("off", false, false), ep("main", true, false)}, "");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Endpoint.Slug, "main");
  EXPECT_EQ(def->Notice, "");

  auto empty = Choose(std::vector<Endpoint>{}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the server returned no endpoints for this workspace");
}

TEST(Choose, SeveralCustomEndpointsNeedAPick) {
  // Two of the four count as candidates. The message takes its example from the first of them,
  // zeta.
  const std::vector<Endpoint> list = {ep("zeta"), ep("main", true), ep("alpha"), ep("off", false, false)};
  auto got = Choose(list, "");
  ASSERT_FALSE(got);
  const PickNeededError* pick = got.error().as<PickNeededError>();
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(slugs(pick->Candidates), (std::vector<std::string>{"zeta", "alpha"}));  // the server's order
  EXPECT_EQ(got.error().message(),
            "this workspace has 2 endpoints (zeta, alpha): choose one with --endpoint <slug> (or "
            "HARLUNE_ENDPOINT=<slug>), e.g. harlune --endpoint zeta");
}

TEST(Choose, DefaultAndCustom) {
  // Two entries are marked as default and the first one wins. Custom drops both of them and the
  // disabled "a", which leaves "b".
  const std::vector<Endpoint> list = {ep("a", false, false), ep("m", true), ep("n", true), ep("b")};
  EXPECT_EQ(Default(list)->Slug, "m");
  EXPECT_FALSE(Default(std::vector<Endpoint>{ep("a")}).has_value());
  EXPECT_EQ(slugs(Custom(list)), (std::vector<std::string>{"b"}));
}

TEST(Sorted, DefaultFirstThenSlugBytesStable) {
  // Uppercase sorts before lowercase by byte value, so "B" (0x42) precedes "a" (0x61). The two
  // equal slugs get different IDs below, since nothing else would show whether they kept their
  // order.
  std::vector<Endpoint> list = {ep("b"), ep("default", true), ep("a"), ep("B"), ep("a")};
  list[2].ID = "first-a";
  list[4].ID = "second-a";
  const std::vector<Endpoint> before = list;
  std::vector<Endpoint> sorted = Sorted(list);
  EXPECT_EQ(slugs(sorted), (std::vector<std::string>{"default", "B", "a", "a", "b"}));
  EXPECT_EQ(sorted[2].ID, "first-a");
  EXPECT_EQ(sorted[3].ID, "second-a");
  EXPECT_EQ(list, before);  // the input is left alone
}

TEST(SlugList, MarksTheDefault) {
  EXPECT_EQ(SlugList(std::vector<Endpoint>{ep("a"), ep("main", true)}), "a, main (default; alias \"default\")");
  EXPECT_EQ(SlugList(std::vector<Endpoint>{}), "");
}

TEST(Errors, TextsAndKinds) {
  EXPECT_EQ(ErrTokenRejected().message(), "token rejected");
  EXPECT_EQ(ErrNotSupported().message(), "server does not support endpoints");
  // Wrapping must keep the identity of the error, or callers could not recognise it once context
  // was added.
  Error wrapped = wrap(ErrNotSupported(), "listing");
  EXPECT_TRUE(wrapped.is(ErrNotSupported()));
  EXPECT_FALSE(wrapped.is(ErrTokenRejected()));

  Error cause = Error::make("HTTP 503: busy");
  // Marks the error as transient without changing its text, and the cause can still be found in
  // it.
  Error transient = transientError(cause);
  EXPECT_EQ(transient.message(), "HTTP 503: busy");
  EXPECT_NE(transient.as<TransientError>(), nullptr);
  EXPECT_TRUE(transient.is(cause));

  Error refused = httpError(400, "bad request");
  EXPECT_EQ(refused.message(), "listing endpoints failed (HTTP 400): bad request");
  ASSERT_NE(refused.as<HTTPError>(), nullptr);
  EXPECT_EQ(refused.as<HTTPError>()->Status, 400);
  EXPECT_EQ(refused.as<HTTPError>()->Message, "bad request");
}

}  // namespace
}  // namespace harlune::endpoints
