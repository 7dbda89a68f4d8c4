// What the fault tests share: answers made of the byte pattern, callers that
// download (at full speed or slowly), many callers at once, and the checks
// of what a fault leaves behind: descriptors, stream slots, a machine that
// serves again.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "e2e/tunnel_fixture.hpp"

namespace harlune::e2e {

// Descriptors a process may open or close on its own meanwhile (a log
// file, a pooled connection, a timer).
inline constexpr std::uint64_t kSlack = 4;

inline constexpr std::uint64_t kMiB = 1ull << 20;

// A size shrunk under an emulator, where every byte costs a hundred times more.
std::uint64_t Scaled(std::uint64_t bytes);

// Whether the programs run under a sanitizer or an emulator, whose own
// memory (quarantine, code cache) hides the programs' bounds.
bool MemoryUnmeasurable();

// The body of a completion request whose answer is `bytes` bytes of the
// pattern with `seed`; PatternAnswers() makes a model server answer it.
std::string PatternPrompt(std::uint64_t seed, std::uint64_t bytes);
ModelServer::Answer PatternAnswers();

class FaultTest : public TunnelTest {
 protected:
  // A POST of `body` to `path` under the agent's public URL, with the API key.
  net::HttpRequest Post(const Agent& agent, std::string path, std::string body) const;
  // The request PatternAnswers() answers with the pattern.
  net::HttpRequest PatternRequest(const Agent& agent, std::uint64_t seed, std::uint64_t bytes) const;

  // Takes the whole answer and checks it against the pattern, reading at
  // most `bytesPerSecond` when that is not 0: "ok", or what went wrong.
  asio::awaitable<std::string> Download(net::HttpRequest request, std::uint64_t seed, std::uint64_t bytes,
                                        std::uint64_t bytesPerSecond = 0);

  // Runs the tasks side by side on the test's loop; their results in order
  // ("did not finish" for one still running when `limit` passed).
  std::vector<std::string> RunAll(std::vector<asio::awaitable<std::string>> tasks, Millis limit = kBulk);

  // Waits until a small request through the agent is answered 200: its
  // machine is online and has a free stream on both sides.
  ::testing::AssertionResult WaitServed(const Agent& agent, Millis limit = kStep);

  // Waits until `done` holds, looking every 50 ms: for states that nothing
  // announces (a descriptor closed, a count that fell). Fails naming `what`.
  ::testing::AssertionResult WaitFor(const std::function<bool()>& done, std::string_view what, Millis limit = kStep);

  // The open descriptors of a process (0, with a test failure, when unreadable).
  std::uint64_t Descriptors(int pid);
  // Waits until the process has at most `most` descriptors open.
  ::testing::AssertionResult WaitDescriptorsAtMost(int pid, std::uint64_t most, Millis limit = kStep);

  // Lets a fault last this long (a relay stopped, say); the loop runs meanwhile.
  void Pause(Millis d);

  // The OpenAI server answers streamed chats with a first event and then
  // keeps the answer open; everything else gets the default reply.
  void AnswerStreamedChatsWithoutEnd();
};

}  // namespace harlune::e2e
