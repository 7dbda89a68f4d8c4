// harlune-echo, a tiny model server for demonstrations and benchmarks: it
// speaks enough of the OpenAI and Ollama APIs for the agent to find it and
// answers every chat by streaming the words of the last message back, one
// by one, so trying the tunnel needs no model download.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"

namespace harlune::echo {

// How a streamed answer ended.
struct StreamEnd {
  std::size_t Sent = 0;   // words written
  std::size_t Words = 0;  // words the answer has
  bool Complete = false;  // false: the caller left (or the server stopped) first
};

struct Options {
  std::string Model = "echo";                  // the one model it offers
  std::chrono::milliseconds WordDelay{80};     // between streamed words
  // Told when a streamed answer ends, so that the program can log callers
  // that stop reading mid-answer; may be empty.
  std::function<void(const StreamEnd&)> Ended;
};

// Answers one request: GET /api/tags, /api/version, /v1/models; POST
// /v1/chat/completions, /v1/completions, /api/chat, /api/generate (streamed
// or not, as the request asks); 404 for anything else.
asio::awaitable<void> Serve(net::HttpExchange& ex, const Options& options);

// The words an answer repeats: those of the last message (or prompt) of a
// request body, each but the last followed by a space.
std::vector<std::string> EchoWords(std::string_view body);

}  // namespace harlune::echo
