/*
 * Converts install methods to and from their names, builds plan steps and renders their commands
 * as text. A step made from an argument list is shown through QuoteArgv, while a shell step shows
 * its script without the "sh -c" wrapper.
 */
#include "install/step.hpp"

#include "base/text.hpp"

namespace harlune::install {

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::Auto:
      return "auto";
    case Method::Script:
      return "script";
    case Method::Brew:
      return "brew";
    case Method::Winget:
      return "winget";
    case Method::Docker:
      return "docker";
  }
  return "";
}

Result<Method> ParseMethod(std::string_view text) {
  const std::string word = text::to_lower(text::trim(text));
  if (word.empty()) return Method::Auto;
  // Matching goes through MethodName, so a new method needs its case there as well as an entry in
  // this list and in the message below.
  for (Method m : {Method::Auto, Method::Script, Method::Brew, Method::Winget, Method::Docker}) {
    if (word == MethodName(m)) return m;
  }
  return fail(Error::make("unknown --method " + text::quote(text) + " (use auto, script, brew, winget or docker)"));
}

std::string Step::Text() const { return Display.empty() ? QuoteArgv(Argv) : Display; }

Step step(std::string title, std::vector<std::string> argv) {
  Step s;
  s.Title = std::move(title);
  s.Argv = std::move(argv);
  return s;
}

Step sh(std::string title, std::string script) {
  Step s;
  s.Title = std::move(title);
  // The script is copied here and moved on the next line; the other order would leave Argv with a
  // moved-from string.
  s.Argv = {"sh", "-c", script};
  s.Display = std::move(script);
  return s;
}

std::string QuoteArgv(const std::vector<std::string>& args) {
  // The characters that make a shell read a word differently.
  constexpr std::string_view special = " \t\"'$&|<>;*?()";
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) out += ' ';
    if (!arg.empty() && arg.find_first_of(special) == std::string::npos) {
      out += arg;
      continue;
    }
    out += '\'';
    for (char c : arg) {
      if (c == '\'') {
        // Closes the quoted part, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

// Calling an empty std::function throws, so LookPath is tested first.
bool Env::has(std::string_view name) const { return LookPath && LookPath(name); }

}  // namespace harlune::install
