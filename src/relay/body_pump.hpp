// The request body of one relayed request on its way to the agent: what
// was read before the stream opened, then the rest as it arrives, in frames
// as large as the agent accepts (its body queue holds 64 frames and cannot
// slow the sender), then req_end. It runs beside the wait for the answer,
// since an agent may answer before it has read everything, and it keeps the
// caller to the minimum upload rate without charging it for the time the
// agent's connection takes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "net/http_server.hpp"
#include "relay/relay_stream.hpp"
#include "relay/upload_pace.hpp"

namespace harlune::relay {

class AgentSession;

struct BodyPump {
  // Why the body did not reach the agent whole; the stream is cancelled then.
  enum class Failure { None, TooLarge, TooSlow, Stuck };

  net::HttpExchange& Exchange;
  AgentSession& Session;
  std::shared_ptr<RelayStream> Stream;
  Context Ctx;        // the stream's: ends when the caller or the stream does
  UploadPace& Pace;
  std::string Held;   // the body read before the stream opened
  bool Complete;      // Held is the whole body
  std::uint64_t& BytesIn;
  Failure Failed = Failure::None;

  asio::awaitable<void> Run();

 private:
  // Sends one frame; false (the stream cancelled) when it could not go.
  asio::awaitable<bool> send(std::string frame);
};

}  // namespace harlune::relay
