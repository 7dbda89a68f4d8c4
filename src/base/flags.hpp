// Command-line flags with the rules of Go's flag package, so that the agent
// reads its command line exactly as users of Go tools expect:
//   - a flag is written with one or two dashes: -name, --name;
//   - a text flag takes its value after "=" or from the next argument;
//   - a switch is given alone (true) or as name=value with any spelling
//     that parse_bool accepts;
//   - parsing stops before the first argument that is not a flag ("-" alone
//     is not a flag) and after "--";
//   - -h, -help, --h and --help ask for help unless such a flag is defined.
// The parser never exits the process: it prints its report and the usage
// text to its output stream and returns the error.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace harlune {

// The fixed error parse() returns for a help request; test with err.is(flag_help()).
Error flag_help();

// Go's strconv.ParseBool: 1 t T TRUE true True and 0 f F FALSE false False.
// False when `text` is none of these.
bool parse_bool(std::string_view text, bool& value);

// What a defined flag looks like from outside: for tools that describe the
// command line, such as shell completion.
struct FlagInfo {
  std::string Name;         // without dashes
  bool TakesValue = false;  // false for a switch
  std::string Usage;
};

class FlagSet {
 public:
  // Applies one occurrence of a flag; an error rejects the value and is
  // reported as "invalid value %q for flag -%s: %v".
  using Setter = std::function<Error(std::string_view value)>;

  // `name` appears in the default usage text; `output` receives error
  // reports and the usage text and must outlive the set.
  FlagSet(std::string name, std::ostream& output);

  // A text flag; each occurrence replaces `target`. Several names may be
  // bound to one target: the later occurrence wins.
  void string_var(std::string& target, std::string name, std::string usage);
  // A switch.
  void bool_var(bool& target, std::string name, std::string usage);
  // A repeatable text flag; each occurrence appends its value to `target`.
  void list_var(std::vector<std::string>& target, std::string name, std::string usage);
  // A text flag with its own setter.
  void var(Setter set, std::string name, std::string usage);

  // Replaces what the usage function prints after a help request or an
  // error. The default prints "Usage of <name>:" and print_defaults().
  void set_usage(std::function<void()> usage);
  // Runs the usage function.
  void usage() const;
  // Writes one entry per flag in name order, in Go's layout.
  void print_defaults() const;
  std::ostream& output() const { return out_; }
  // The defined flags in the order of definition.
  std::vector<FlagInfo> list() const;

  // Parses `args` (the words after the command). Returns the arguments
  // after the flags. On a help request the usage function has run and the
  // error is flag_help(); on any other mistake the report and the usage
  // text are on the output and the error carries the report's text.
  Result<std::vector<std::string>> parse(std::span<const std::string> args);

 private:
  enum class Kind { Text, Switch, Custom };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    Setter set;
  };
  void define(std::string name, std::string usage, Kind kind, Setter set);
  const Flag* lookup(std::string_view name) const;
  Error failf(std::string message);

  std::string name_;
  std::ostream& out_;
  std::function<void()> usage_;
  std::vector<Flag> flags_;  // a handful per command: a vector beats a map
};

}  // namespace harlune
