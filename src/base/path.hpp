// Slash-separated file path arithmetic on text, with the rules of Go's
// path/filepath on Unix: no doubled or trailing separators, "." and ".."
// resolved lexically, never touching the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace harlune::path {

// The shortest equivalent path: repeated "/" collapsed, "." removed, "x/.."
// removed, ".." at the root dropped, no trailing "/". An empty path is ".".
std::string clean(std::string_view p);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string join(std::initializer_list<std::string_view> parts);

// Everything but the last element, cleaned: dir("/a/b/c.json") is "/a/b",
// dir("c.json") is ".".
std::string dir(std::string_view p);

}  // namespace harlune::path
