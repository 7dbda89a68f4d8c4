// Checks that the completion scripts of a command line offer every command
// word and every flag it lists, each where that shell's script offers it:
// in the branch of its command, marked as taking a value or not. Shared by
// the generator's tests and those of the real command lines.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "completion/command_line.hpp"

namespace harlune::completion::checks {

// A final newline adds no empty last line, but a blank line in the middle is kept as an empty
// string.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty pieces are dropped, so repeated or outer separators do no harm. With "start|status" and
// '|', the first word ends at 5, the second runs from 6 to 12, and start becomes 13, past the size
// of 12, which ends the loop.
inline std::vector<std::string> Words(std::string_view text, char separator = ' ') {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

inline bool Has(const std::vector<std::string>& words, std::string_view word) {
  for (const std::string& w : words) {
    if (w == word) return true;
  }
  return false;
}

// Strips leading spaces only. Tabs and trailing spaces stay, and a line of spaces alone becomes
// empty.
inline std::string Trimmed(const std::string& line) {
  size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? std::string{} : line.substr(first);
}

// The text between `open` and the next `close` after it in `line`.
inline std::string Between(const std::string& line, std::string_view open, std::string_view close) {
  // A missing opening or closing mark gives the same empty result as two marks with nothing
  // between them.
  size_t from = line.find(open);
  if (from == std::string::npos) return {};
  from += open.size();
  size_t to = line.find(close, from);
  return to == std::string::npos ? std::string{} : line.substr(from, to - from);
}

// The bash case branch of `word` ("" for a line without a command word).
inline std::string BashBranch(const std::string& script, const std::string& word) {
  for (const std::string& line : Lines(script)) {
    // The text before the parenthesis is the case pattern: "        start|status) flags='..." is
    // trimmed to "start|status" and split at the bar, so either word finds the line. The branch
    // without a command word is matched by its literal pair of single quotes.
    size_t paren = line.find(") flags='");
    if (paren == std::string::npos) continue;
    std::string pattern = Trimmed(line.substr(0, paren));
    if (word.empty() ? pattern == "''" : Has(Words(pattern, '|'), word)) return line;
  }
  return {};
}

// The option specs of the zsh case branch of `word`.
inline std::vector<std::string> ZshBranch(const std::string& script, const std::string& word) {
  std::vector<std::string> specs;
  bool inside = false;
  for (const std::string& line : Lines(script)) {
    // Until the branch is found, each line with a parenthesis is tried as a case pattern. A
    // function header such as "_tool_x() {" yields "_tool_x(", which matches no command word. The
    // pattern line itself holds no spec and is skipped.
    if (!inside) {
      size_t paren = line.find(')');
      if (paren == std::string::npos) continue;
      std::string pattern = Trimmed(line.substr(0, paren));
      if (word.empty() ? pattern == "''" : Has(Words(pattern, '|'), word)) {
        inside = true;
      }
      continue;
    }
    // The end of the flag array closes the branch. Without this stop, the specs of later branches
    // would be counted too.
    if (line.find(") ;;") != std::string::npos) break;
    if (line.find("flags=(") == std::string::npos) specs.push_back(Trimmed(line));
  }
  return specs;
}

// Generates each script once, then compares it with the command line in two passes: first the
// flags of every entry, then the command words.
inline void ExpectScriptsCover(const CommandLine& line) {
  const std::string bash = Bash(line), zsh = Zsh(line), fish = Fish(line);

  struct Entry {
    std::string word;  // "" for the flags read without a command word
    std::vector<FlagInfo> flags;
  };
  // The flags used without a command word are treated as one more entry with an empty word, so the
  // same loop checks them.
  std::vector<Entry> entries{{"", line.Flags}};
  for (const Command& c : line.Commands) entries.push_back({c.Word, c.Flags});

  for (const Entry& e : entries) {
    SCOPED_TRACE("command \"" + e.word + "\"");
    const std::string bashLine = BashBranch(bash, e.word);
    // Without a branch the checks below mean nothing. The assertion leaves this function, so the
    // remaining entries and the command words are not looked at either.
    ASSERT_FALSE(bashLine.empty()) << bash;
    const std::vector<std::string> offered = Words(Between(bashLine, "flags='", "'"));
    const std::vector<std::string> valued = Words(Between(bashLine, "values='", "'"));
    // The counts catch flags that are offered but not listed, which the search for each listed
    // flag below would miss.
    EXPECT_EQ(offered.size(), e.flags.size()) << bashLine;
    const std::vector<std::string> zshSpecs = ZshBranch(zsh, e.word);
    EXPECT_EQ(zshSpecs.size(), e.flags.size()) << zsh;

    for (const FlagInfo& f : e.flags) {
      SCOPED_TRACE("flag " + f.Name);
      const std::string dashed = Dashed(f.Name);
      EXPECT_TRUE(Has(offered, dashed)) << bashLine;
      // The values list holds bare names, while the offered list holds them with dashes.
      EXPECT_EQ(Has(valued, f.Name), f.TakesValue) << bashLine;

      bool zshFound = false;
      for (const std::string& spec : zshSpecs) {
        const std::string head = "'*" + dashed;
        // The character after the name must end it: a bracket opens a description, a colon a
        // value, and a quote closes the spec. Otherwise a search for --name would also accept a
        // spec for --name-x.
        if (!spec.starts_with(head) || (spec.size() > head.size() && spec[head.size()] != '[' &&
                                        spec[head.size()] != ':' && spec[head.size()] != '\'')) {
          continue;
        }
        zshFound = true;
        EXPECT_EQ(spec.ends_with(":value:_files'"), f.TakesValue) << spec;
      }
      EXPECT_TRUE(zshFound) << zsh;

      const std::string option = (f.Name.size() == 1 ? " -s " : " -l ") + f.Name;
      bool fishFound = false;
      for (const std::string& l : Lines(fish)) {
        // When there are commands, the program's own flags must carry the condition that no
        // command was typed yet. With no commands every line qualifies. A command's flags sit on
        // lines whose condition lists its word, possibly with others that share the flags, as in
        // "start status".
        const bool rightCommand =
            e.word.empty() ? (line.Commands.empty() || l.find(" -n __fish_use_subcommand ") != std::string::npos)
                           : Has(Words(Between(l, "'__fish_seen_subcommand_from ", "'")), e.word);
        // The option must be followed by a space or end the line, so that a longer flag name with
        // the same beginning is not taken for it.
        if (!rightCommand || !(l.find(option + " ") != std::string::npos || l.ends_with(option))) continue;
        fishFound = true;
        // The value markers must directly follow the option. A flag that takes no value must not
        // have them.
        EXPECT_EQ(l.find(option + " -r -F") != std::string::npos, f.TakesValue) << l;
      }
      EXPECT_TRUE(fishFound) << fish;
    }
  }

  // Command words are offered in the first position only.
  for (const Command& c : line.Commands) {
    SCOPED_TRACE("command word " + c.Word);
    std::string bashWords;
    for (const std::string& l : Lines(bash)) {
      // The opening mark includes the space that separates the added words from the flags already
      // in the list. If no line matches, the word list stays empty and the check below fails.
      if (l.find("((COMP_CWORD == 1))") != std::string::npos) bashWords = Between(l, "flags+=' ", "'");
    }
    EXPECT_TRUE(Has(Words(bashWords), c.Word)) << bash;
    std::string zshWords;
    for (const std::string& l : Lines(zsh)) {
      if (l.find("'1:command:(") != std::string::npos) zshWords = Between(l, "'1:command:(", ")");
    }
    EXPECT_TRUE(Has(Words(zshWords), c.Word)) << zsh;
    std::string fishWords;
    for (const std::string& l : Lines(fish)) {
      if (l.find("__fish_use_subcommand -a '") != std::string::npos) fishWords = Between(l, "-a '", "'");
    }
    EXPECT_TRUE(Has(Words(fishWords), c.Word)) << fish;
  }
}

}  // namespace harlune::completion::checks
