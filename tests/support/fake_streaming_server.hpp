// Streaming answers of local model servers for FakeHttpServer: server-sent
// event and NDJSON token streams whose pieces the test releases one at a
// time, so a test can prove that a piece arrived before the next was sent.
//
//   StreamGate gate;
//   FakeHttpServer server([&](const RecordedRequest&) { return sse_reply({...}, &gate); });
//   ... wait until the client saw event 0 ...
//   gate.release();  // now the server sends event 1
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace harlune::test {

// Holds back the pieces of streamed replies: piece 0 goes out at once, piece
// i (i >= 1) once release() was called i times. One gate may serve several
// replies; each counts its own pieces against the same total.
class StreamGate {
 public:
  StreamGate();
  // Lets `n` more pieces out. Any thread.
  void release(std::size_t n = 1);
  // Lets every piece out from now on. Any thread.
  void open();
  // The hook for FakeReply::beforeChunk.
  std::function<asio::awaitable<void>(std::size_t)> hook() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "data: <json>\n\n", one server-sent event.
std::string sse_event(std::string_view data);
// "<json>\n", one NDJSON line.
std::string ndjson_line(std::string_view json);

// A 200 chunked reply, one chunk per event, as OpenAI-style servers stream
// ("text/event-stream") or as Ollama streams ("application/x-ndjson"). With a
// gate, chunk i waits for it.
FakeReply sse_reply(const std::vector<std::string>& events, const StreamGate* gate = nullptr);
FakeReply ndjson_reply(const std::vector<std::string>& lines, const StreamGate* gate = nullptr);

}  // namespace harlune::test
