#include "base/case_fold.hpp"

#include <gtest/gtest.h>

namespace harlune::text {
namespace {

TEST(CaseFold, SimpleFoldOfSingleCodePoints) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},        {U'z', U'z'},        {U'0', U'0'},        {U'\u00C4', U'\u00E4'},  // Ä
      {U'\u0100', U'\u0101'}, {U'\u0101', U'\u0101'},  // alternating run: upper folds, lower stays
      {U'\u212A', U'k'},   // Kelvin sign
      {U'\u03C2', U'\u03C3'},  // final sigma
      {U'\u1E9E', U'\u00DF'},  // capital sharp s (simple fold only)
      {U'\u0130', U'\u0130'},  // dotted capital I has no simple fold
      {U'\U00010400', U'\U00010428'},  // Deseret, beyond the BMP
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const Case& c : cases) EXPECT_EQ(simple_fold(c.in), c.want) << std::hex << static_cast<unsigned>(c.in);
}

TEST(CaseFold, EqualFoldUnicode) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"team-a", "TEAM-A", true},
      {"Team-\xC3\x84", "team-\xC3\xA4", true},  // Ä / ä
      {"\xE2\x84\xAA" "elvin", "kelvin", true},  // Kelvin sign against ASCII k: different byte lengths
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", true},  // ΣΣ / σς
      {"stra\xC3\x9F" "e", "strasse", false},  // no full folding
      {"\xC4\xB0", "i", false},                // İ / i
      {"team", "team-a", false},
      {"", "", true},
      {"a\xFF", "A\xFF", true},   // invalid bytes compare as they are
      {"a\xFF", "a\xFE", false},
      {"a\xFF", "a\xC3\xBF", false},  // an invalid byte never equals a character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_fold_unicode(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(equal_fold_unicode(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace harlune::text
