/*
 * Parses command-line flags into variables bound beforehand. The *_var methods store a setter per
 * name, and parse() walks the arguments once, looks up each name and calls its setter straight
 * away. Switches differ from the other kinds in parsing only by never taking the next argument.
 * Mistakes go through failf, which prints the report and the usage text before the error is
 * returned, while a help request prints the usage alone.
 */
#include "base/flags.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cassert>
#include <ostream>

namespace harlune {

Error flag_help() {
  // Made once, so that copies share one node and the identity test in Error::is recognises them.
  static const Error help = Error::make("flag: help requested");
  return help;
}

bool parse_bool(std::string_view text, bool& value) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) {
    value = true;
    return true;
  }
  if (std::find(std::begin(no), std::end(no), text) != std::end(no)) {
    value = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

void FlagSet::define(std::string name, std::string usage, Kind kind, Setter set) {
  assert(lookup(name) == nullptr && "flag defined twice");
  flags_.push_back(Flag{std::move(name), std::move(usage), kind, std::move(set)});
}

void FlagSet::string_var(std::string& target, std::string name, std::string usage) {
  // The setter keeps a reference, so the target must still exist whenever parse() runs.
  define(std::move(name), std::move(usage), Kind::Text, [&target](std::string_view v) {
    target.assign(v);
    return Error{};
  });
}

void FlagSet::bool_var(bool& target, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), Kind::Switch, [&target](std::string_view v) {
    // parse_bool writes only on success, so a rejected value leaves the target as it was.
    if (!parse_bool(v, target)) return Error::make("parse error");
    return Error{};
  });
}

void FlagSet::list_var(std::vector<std::string>& target, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), Kind::Custom, [&target](std::string_view v) {
    target.emplace_back(v);
    return Error{};
  });
}

void FlagSet::var(Setter set, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), Kind::Custom, std::move(set));
}

void FlagSet::set_usage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::print_defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::Text) line += " string";
    if (f->kind == Kind::Custom) line += " value";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a usage text are indented to line up under the first.
    for (char c : f->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    out_ << line << '\n';
  }
}

std::vector<FlagInfo> FlagSet::list() const {
  std::vector<FlagInfo> infos;
  infos.reserve(flags_.size());
  for (const Flag& f : flags_) infos.push_back(FlagInfo{f.name, f.kind != Kind::Switch, f.usage});
  return infos;
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  out_ << "Usage of " << name_ << ":\n";
  print_defaults();
}

const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::failf(std::string message) {
  // Printed before the message is moved into the returned error.
  out_ << message << '\n';
  usage();
  return Error::make(std::move(message));
}

Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag; "-" alone is one
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x", "-=x" and "--=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + arg));
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "-name=a=b" gives the name "name" and the value "a=b". Both
    // are views into args, so a setter must copy what it wants to keep.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Flag* flag = lookup(name);
    if (!flag) {
      // Reached only when no flag of that name is defined, so a command's own -h takes precedence.
      if (name == "help" || name == "h") {
        usage();
        return fail(flag_help());
      }
      return fail(failf("flag provided but not defined: -" + std::string(name)));
    }

    if (flag->kind == Kind::Switch) {
      // A switch ignores the word after it: in "-v false" the switch becomes true, and "false"
      // ends the flags as the first ordinary argument.
      if (Error err = flag->set(hasValue ? value : "true")) {
        return fail(failf("invalid boolean value " + text::quote(value) + " for -" + std::string(name) + ": " +
                          err.message()));
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail(failf("flag needs an argument: -" + std::string(name)));
      // The next word is taken whatever it looks like: for a text flag, "-name -x" stores "-x".
      // The index already points past the flag itself.
      value = args[i++];
    }
    // Values are applied as they are met, so flags before a faulty one keep their new values even
    // though parse() fails.
    if (Error err = flag->set(value)) {
      return fail(failf("invalid value " + text::quote(value) + " for flag -" + std::string(name) + ": " +
                        err.message()));
    }
  }
  // i is now the first unconsumed argument. For "-v a b" with v a switch it is 1, and "a" and "b"
  // are returned.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace harlune
