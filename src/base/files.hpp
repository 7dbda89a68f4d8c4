// Whole-file reading, directory creation and atomic file replacement.
// Errors name the operation and the path ("open /x/config.json: permission
// denied") and carry SysErrorKind with the errno value.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::files {

// The whole content of `path`. A file larger than `maxSize` bytes is an
// error ("read <path>: file too large"), so a mistaken path to a device or
// a huge file cannot exhaust memory.
Result<std::string> read_file(const std::string& path, std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// True when the error means the file is not there: the path or one of its
// parents is missing, or a parent is not a directory.
bool is_not_exist(const Error& err);

// Creates `dir` and any missing parents with permission `mode` (subject to
// the umask). Existing directories are left as they are; an existing
// non-directory is an error ("mkdir <path>: not a directory").
Error make_dirs(const std::string& dir, unsigned mode);

// Replaces the file at `path` with `data` so that a reader sees either the
// old or the new content, never a mixture: the data goes to a new file named
// `tempPrefix` plus a random suffix in the same directory, which gets
// permission `mode`, is written, flushed to disk and closed, then renamed
// over `path`. The directory must exist. On any failure the temporary file
// is removed, the old file is untouched, and the error of the failed step is
// returned.
Error replace_file(const std::string& path, std::string_view data, unsigned mode, std::string_view tempPrefix);

}  // namespace harlune::files
