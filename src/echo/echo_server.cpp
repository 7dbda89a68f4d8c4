/*
 * Answers model API requests by repeating the words of the request's last message or prompt. Serve
 * routes by method and path, reads and parses the body and has EchoWords split the text.
 * answerObject then builds the JSON in the path's shape, either once for a whole answer or once
 * for each word plus a closing object, and streamed() frames those for the wire. The progress of a
 * streamed answer is kept in a StreamEnd, which goes to options.Ended when the answer completes or
 * breaks off.
 */
#include "echo/echo_server.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/time_text.hpp"

namespace harlune::echo {

namespace {

namespace bj = boost::json;

// Limit on a request body in bytes, 1048576 or 1 MiB; Serve answers 413 beyond it.
constexpr std::size_t kMaxBody = 1 << 20;

// The text of a message's "content": a string, or the text parts of a list.
std::string contentText(const bj::value* content) {
  if (!content) return {};
  if (content->is_string()) return std::string(content->get_string());
  std::string out;
  if (content->is_array()) {
    // List entries without a string "text" are passed over. The others are joined by a space, so
    // that the last word of one part and the first of the next stay two words.
    for (const auto& part : content->get_array()) {
      if (!part.is_object()) continue;
      if (const auto* t = json::find(part.get_object(), "text"); t && t->is_string()) {
        if (!out.empty()) out += ' ';
        out += std::string(t->get_string());
      }
    }
  }
  return out;
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A "stream" that is missing or not a boolean, such as the string "true", leaves the choice to the
// path's default.
bool wantsStream(const bj::object& request, bool byDefault) {
  const auto* v = json::find(request, "stream");
  return v && v->is_bool() ? v->get_bool() : byDefault;
}

enum class Shape { OpenAIChat, OpenAICompletion, OllamaChat, OllamaGenerate };

// What one answer object is: a streamed piece, the streamed closing object
// (finish reason and token counts, no text), or the whole answer at once.
enum class Part { Piece, Closing, Whole };

// One answer object in the shape's form, carrying `text`; `words` is the
// answer's length for the token counts.
bj::object answerObject(Shape shape, Part part, const std::string& model, const std::string& text, std::size_t words) {
  // The two flags overlap only for Closing: a Piece is streamed but does not end, a Closing is
  // both, and a Whole ends without being streamed.
  bool streamed = part != Part::Whole;
  bool ends = part != Part::Piece;
  bj::object o;
  if (shape == Shape::OpenAIChat || shape == Shape::OpenAICompletion) {
    bool chat = shape == Shape::OpenAIChat;
    o["id"] = chat ? "chatcmpl-echo" : "cmpl-echo";
    o["object"] = !chat ? "text_completion" : streamed ? "chat.completion.chunk" : "chat.completion";
    o["created"] = unixSeconds();
    o["model"] = model;
    bj::object choice;
    choice["index"] = 0;
    if (chat) {
      bj::object message;
      if (!streamed) message["role"] = "assistant";
      // A closing chat chunk keeps its "delta" but leaves it empty, since the text has gone out
      // already.
      if (part != Part::Closing) message["content"] = text;
      choice[streamed ? "delta" : "message"] = std::move(message);
    } else {
      choice["text"] = text;
    }
    choice["finish_reason"] = ends ? bj::value("stop") : bj::value(nullptr);
    o["choices"] = bj::array{std::move(choice)};
    // Words are counted as tokens, and the answer is as long as the prompt it repeats, so three
    // words report 3, 3 and a total of 6.
    if (ends) {
      bj::object usage;
      usage["prompt_tokens"] = words;
      usage["completion_tokens"] = words;
      usage["total_tokens"] = 2 * words;
      o["usage"] = std::move(usage);
    }
    return o;
  }
  // Only the Ollama shapes get this far. Their pieces and whole answers share one form and differ
  // in "done" and the fields that come with it.
  o["model"] = model;
  o["created_at"] = format_rfc3339_utc(std::chrono::system_clock::now(), TimePrecision::Nanoseconds);
  if (shape == Shape::OllamaChat) {
    bj::object message;
    message["role"] = "assistant";
    message["content"] = text;
    o["message"] = std::move(message);
  } else {
    o["response"] = text;
  }
  o["done"] = ends;
  if (ends) {
    o["done_reason"] = "stop";
    o["eval_count"] = words;
    o["prompt_eval_count"] = words;
  }
  return o;
}

// A streamed object as it goes on the wire: a server-sent event for the
// OpenAI shapes, a JSON line for Ollama's.
std::string streamed(Shape shape, const bj::object& o) {
  // The blank line is what ends a server-sent event; with a single newline the client would go on
  // collecting lines for the same event.
  if (shape == Shape::OpenAIChat || shape == Shape::OpenAICompletion) return "data: " + json::write(o) + "\n\n";
  return json::write(o) + "\n";
}

asio::awaitable<void> reply(net::HttpExchange& ex, int status, std::string body) {
  net::HeaderList headers{{"Content-Type", "application/json"}};
  co_await ex.respond(ex.context(), status, headers, body);
}

}  // namespace

// Returns at least one word, so callers need no case for an empty answer: a body that is not a
// JSON object, or has no text, gives "(nothing to echo)". A non-empty "messages" list wins over
// "prompt" even when its last message holds no text.
std::vector<std::string> EchoWords(std::string_view body) {
  std::string text;
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const bj::object& request = parsed->get_object();
    if (const auto* messages = json::find(request, "messages"); messages && messages->is_array() &&
                                                                !messages->get_array().empty()) {
      const bj::value& last = messages->get_array().back();
      if (last.is_object()) text = contentText(json::find(last.get_object(), "content"));
    } else {
      text = contentText(json::find(request, "prompt"));
    }
  }
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    // After a word that runs to the end of the text, `at` is npos; the search from there finds
    // nothing and the loop ends.
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  if (words.empty()) words.push_back("(nothing to echo)");
  // Joining the words now gives the text with each run of whitespace reduced to one space: " hi
  // you" becomes "hi " and "you".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) words[i] += ' ';
  return words;
}

// Both parameters are references used across suspensions, so the caller must keep the exchange and
// the options alive until this coroutine has finished.
asio::awaitable<void> Serve(net::HttpExchange& ex, const Options& options) {
  const auto& request = ex.request();
  // Drops the query. Without a '?' find returns npos, and substr then takes the whole target.
  std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "GET" || request.method == "HEAD") {
    if (path == "/api/tags") {
      bj::object model;
      model["name"] = options.Model;
      model["model"] = options.Model;
      model["modified_at"] = format_rfc3339_utc(std::chrono::system_clock::now());
      model["size"] = 0;
      model["digest"] = "";
      bj::object root;
      root["models"] = bj::array{std::move(model)};
      co_return co_await reply(ex, 200, json::write(root));
    }
    if (path == "/api/version") co_return co_await reply(ex, 200, R"({"version":"0.0.0-echo"})");
    if (path == "/v1/models") {
      bj::object model;
      model["id"] = options.Model;
      model["object"] = "model";
      model["created"] = unixSeconds();
      model["owned_by"] = "harlune-echo";
      bj::object root;
      root["object"] = "list";
      root["data"] = bj::array{std::move(model)};
      co_return co_await reply(ex, 200, json::write(root));
    }
    if (path == "/") co_return co_await reply(ex, 200, R"({"status":"harlune-echo is running"})");
    co_return co_await reply(ex, 404, R"({"error":"not found"})");
  }

  Shape shape;
  bool streamByDefault = false;
  if (path == "/v1/chat/completions") {
    shape = Shape::OpenAIChat;
  } else if (path == "/v1/completions") {
    shape = Shape::OpenAICompletion;
  } else if (path == "/api/chat") {
    shape = Shape::OllamaChat;
    streamByDefault = true;  // as Ollama does
  } else if (path == "/api/generate") {
    shape = Shape::OllamaGenerate;
    streamByDefault = true;
  } else {
    co_return co_await reply(ex, 404, R"({"error":"not found"})");
  }

  std::string body;
  for (;;) {
    auto got = co_await ex.read_body(ex.context());
    // The body could not be read, so no answer is attempted; the empty chunk tested next is the
    // normal end of the body.
    if (!got) co_return;
    if (got->empty()) break;
    body.append(*got);
    // Tested after each chunk, so what is held in memory exceeds the limit by no more than one
    // chunk.
    if (body.size() > kMaxBody) co_return co_await reply(ex, 413, R"({"error":"request too large"})");
  }
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) co_return co_await reply(ex, 400, R"({"error":"the body must be a JSON object"})");
  std::string model = options.Model;
  // The answer carries the model name the caller asked for, whatever it is; the configured name
  // fills in when the request has none or it is not a string.
  if (const auto* m = json::find(parsed->get_object(), "model"); m && m->is_string()) model = std::string(m->get_string());
  std::vector<std::string> words = EchoWords(body);

  if (!wantsStream(parsed->get_object(), streamByDefault)) {
    std::string text;
    for (const auto& w : words) text += w;
    co_return co_await reply(ex, 200, json::write(answerObject(shape, Part::Whole, model, text, words.size())));
  }
  bool openai = shape == Shape::OpenAIChat || shape == Shape::OpenAICompletion;
  net::HeaderList headers{{"Content-Type", openai ? "text/event-stream" : "application/x-ndjson"},
                          {"Cache-Control", "no-cache"}};
  StreamEnd end{.Words = words.size()};
  // Captures `end` by reference, so each call reports the counts as they stand at that moment.
  auto ended = [&] {
    if (options.Ended) options.Ended(end);
  };
  // A true result means failure, here and for the writes below. Every way out from here on calls
  // ended(), so each streamed answer is reported once.
  if (co_await ex.start(ex.context(), 200, headers, std::nullopt)) co_return ended();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // No pause comes before the first word: three words at 80 ms take two pauses, 160 ms in all.
    if (i > 0 && options.WordDelay.count() > 0) {
      bool slept = co_await ex.context().sleep(options.WordDelay);
      if (!slept) co_return ended();
    }
    std::string piece = streamed(shape, answerObject(shape, Part::Piece, model, words[i], words.size()));
    if (co_await ex.write(ex.context(), piece)) co_return ended();
    // Counted only once the write has succeeded: if the third of five words fails, Sent stays at
    // 2.
    end.Sent = i + 1;
  }
  std::string closing = streamed(shape, answerObject(shape, Part::Closing, model, "", words.size()));
  // OpenAI streams finish with this literal event, which is not JSON; Ollama clients go by "done"
  // in the closing object instead.
  if (openai) closing += "data: [DONE]\n\n";
  if (co_await ex.write(ex.context(), closing)) co_return ended();
  // Complete needs the closing object and the end of the response to go out as well, so an answer
  // can have Sent equal to Words and still count as cut off.
  end.Complete = !co_await ex.finish(ex.context());
  ended();
}

}  // namespace harlune::echo
