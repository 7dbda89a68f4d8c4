/*
 * Chooses between the JSON and text console forms and decides whether a descriptor suits colour;
 * New takes colour as a plain flag and does not consult ColorEnabled.
 */
#include "ui/ui.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "ui/json_ui.hpp"
#include "ui/text_ui.hpp"

namespace harlune::ui {

std::unique_ptr<UI> New(std::ostream& out, bool json, bool color, bool verbose, Clock now) {
  // textUI needs a set clock, and calling an empty std::function would throw, so the default goes
  // in before either form is built.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  if (json) return std::make_unique<jsonUI>(out, std::move(now));
  return std::make_unique<textUI>(out, color, verbose, std::move(now));
}

bool IsTTY(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool ColorEnabled(int fd) {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return IsTTY(fd);
}

}  // namespace harlune::ui
