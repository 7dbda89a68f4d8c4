// Errors of system calls, worded the way users of Unix tools expect:
// "<operation> <path>: <reason>", the reason being the system's text for
// the errno value with its first letter in lower case ("open /etc/x: no
// such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune {

// Kind payload: the errno value a system call failed with.
struct SysErrorKind {
  int code = 0;
};

// The system's text for errno `code`, starting lower-case.
std::string errno_text(int code);

// "<op> <path>: <errno text>" ("<op>: <errno text>" without a path), of
// kind SysErrorKind{code}.
Error sys_error(std::string_view op, std::string_view path, int code);

// True when the chain holds a SysErrorKind with errno `code`.
bool has_errno(const Error& err, int code);

}  // namespace harlune
