#include "base/sys_error.hpp"

#include <system_error>

namespace harlune {

std::string errno_text(int code) {
  // std::generic_category() is the thread-safe way to reach strerror_r.
  std::string text = std::error_code(code, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');  // "No such file" -> "no such file"; acronyms stay
  }
  return text;
}

Error sys_error(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += errno_text(code);
  return Error::with(SysErrorKind{code}, std::move(message));
}

bool has_errno(const Error& err, int code) {
  const SysErrorKind* kind = err.as<SysErrorKind>();
  return kind && kind->code == code;
}

}  // namespace harlune
