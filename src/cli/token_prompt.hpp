// Login's question for the agent token. A token is a secret: typed or
// pasted at a terminal, it must not stay in the scroll-back or show on a
// shared screen.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace harlune::cli {

// Writes `prompt` to `err` and reads one line from standard input through a
// 4096-byte buffer; what arrived before the end of input (or a read error)
// counts. With a terminal on standard input the typing is not shown: echo is
// off from before the prompt until the read ends, and is restored on every
// way out; the line break the terminal did not show is written to `err`.
// nullopt when SIGINT, SIGTERM, SIGQUIT or SIGHUP interrupted the read.
std::optional<std::string> askToken(std::string_view prompt, std::ostream& err);

}  // namespace harlune::cli
