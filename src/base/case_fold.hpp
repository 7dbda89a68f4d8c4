// Unicode simple case folding: comparing names the way a user means them,
// so "Team-Ä" matches "team-ä" and the Kelvin sign matches "k". Simple
// folding maps one code point to one code point (no "ß" to "ss").
#pragma once

#include <string_view>

namespace harlune::text {

// The simple case fold of a code point (its lower-case form for most
// letters); the code point itself when it has none.
char32_t simple_fold(char32_t cp);

// True when `a` and `b` are equal under simple case folding, character by
// character. Bytes that are not valid UTF-8 must match exactly.
bool equal_fold_unicode(std::string_view a, std::string_view b);

}  // namespace harlune::text
