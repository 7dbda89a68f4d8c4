/*
 * Fixes the JSON text of the control messages in both directions. Encode is compared with exact
 * strings, so member order, omitted members and escaping are part of the contract. Decode is
 * checked by reading encoded records back, by hand-written input with absent, null or differently
 * cased members, and by the exact error text for bad values. DecodeHeaders and PeekType, which
 * work on part of a message, are tested separately at the end.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harlune::protocol {
namespace {

using Clock = std::chrono::system_clock;

Hardware sample_hardware() {
  Hardware h;
  h.CPUCores = 4;
  h.CPUModel = "MIPS 74Kc V5.0";
  h.RAMTotalBytes = 4'294'967'296ULL * 3;  // needs all 64 bits
  h.GPUs = {{"RTX <4090>", 35.5, 1'073'741'824ULL, 25'769'803'776ULL}, {"card1", 0, 0, 0}};
  return h;
}

// Exact texts: member order, omitted members, escaping.
TEST(Messages, EncodeWritesMembersInOrderAndOmitsEmptyOnes) {
  Hello hello;
  hello.MachineID = "m-1";
  hello.MachineName = "box";
  hello.CLIVersion = "0.3.0";
  hello.OS = "linux";
  hello.Arch = "mips";
  hello.Hardware = sample_hardware();

  // Empty identity strings are still written as "", and the GPU list as [], while an empty CPU
  // model is omitted.
  Hello bareHello;
  bareHello.Hardware.CPUCores = 1;

  Metrics fullMetrics;
  fullMetrics.TS = 1'714'550'400'123;
  fullMetrics.CPUPercent = 12.3;
  fullMetrics.LoadAvg = {0.46, 1, 3};
  fullMetrics.RAMUsedBytes = 100;
  fullMetrics.RAMTotalBytes = 200;
  fullMetrics.GPUs = {{"g", 1.5, 2, 3}};
  fullMetrics.InFlight = 2;
  fullMetrics.LoadedModels = {"llama3:8b"};
  fullMetrics.TokensPerSec = 20;
  fullMetrics.Health = "draining";

  // Zero counters stay in the text, but the empty load average, GPU list and model list disappear.
  Metrics bareMetrics;
  bareMetrics.TS = 5;
  bareMetrics.Health = "healthy";

  // The second provider shows that empty dialects and models are written as [], not omitted. A
  // model that is not loaded loses its "loaded" member, so "b" becomes {"name":"b"}.
  Providers providers;
  providers.List = {{"p1", {"openai", "ollama-native"}, "Ollama (127.0.0.1:11434)", {{"a", true}, {"b", false}}},
                    {"p2", {}, "x", {}}};

  ResStart resStart;
  resStart.StreamID = 7;
  resStart.Status = 200;
  // Given out of order on purpose: the encoded object lists B before Content-Type.
  resStart.Headers = {{"Content-Type", "text/event-stream"}, {"B", "2"}};

  ResStart bareResStart;
  bareResStart.StreamID = 7;
  bareResStart.Status = 502;

  ErrorMsg error;
  error.StreamID = 9;
  error.Code = "overflow";
  error.Message = "body queue full";

  // With no stream ID set, the error leaves out streamId and code. A StreamRef differs: it writes
  // streamId even when it is 0.
  ErrorMsg bareError;
  bareError.Message = "boom";

  HelloAck ack;
  ack.PublicURL = "https://x.example/m";
  // The expiry is written in UTC without its fraction, so 10:00:00.75+02:00 becomes 08:00:00Z. The
  // two limits not set on this record are absent from its text.
  ack.ExpiresAt = *ParseRFC3339("2024-05-01T10:00:00.75+02:00");
  ack.HeartbeatIntervalMs = 20000;
  ack.MaxStreams = 8;

  ReqStart req;
  // The largest uint32, which must not turn negative on the way out. The unset provider ID is
  // omitted, while the Accept header with no values is kept as [].
  req.StreamID = 4294967295u;
  req.Method = "POST";
  req.Path = "/v1/chat/completions?x=1";
  req.Headers = {{"X-B", {"1", "2"}}, {"Accept", {}}};

  // One of the expected texts uses the delimiter R"x( because the provider label ends in a
  // parenthesis followed by a quote, which would close a plain raw string too early.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Encode(hello),
       R"({"type":"hello","protocolVersion":1,"machineId":"m-1","machineName":"box","cliVersion":"0.3.0","os":"linux","arch":"mips",)"
       R"("hardware":{"cpuCores":4,"cpuModel":"MIPS 74Kc V5.0","totalRamBytes":12884901888,"gpus":[)"
       R"({"name":"RTX \u003c4090\u003e","utilPercent":35.5,"vramUsedBytes":1073741824,"vramTotalBytes":25769803776},{"name":"card1"}]}})"},
      {Encode(bareHello),
       R"({"type":"hello","protocolVersion":1,"machineId":"","machineName":"","cliVersion":"","os":"","arch":"",)"
       R"("hardware":{"cpuCores":1,"totalRamBytes":0,"gpus":[]}})"},
      {Encode(fullMetrics),
       R"({"type":"metrics","ts":1714550400123,"cpuPercent":12.3,"loadAvg":[0.46,1,3],"ramUsedBytes":100,"ramTotalBytes":200,)"
       R"("gpus":[{"name":"g","utilPercent":1.5,"vramUsedBytes":2,"vramTotalBytes":3}],"inFlight":2,)"
       R"("loadedModels":["llama3:8b"],"tokensPerSec":20,"health":"draining"})"},
      {Encode(bareMetrics),
       R"({"type":"metrics","ts":5,"cpuPercent":0,"ramUsedBytes":0,"ramTotalBytes":0,"inFlight":0,"tokensPerSec":0,"health":"healthy"})"},
      {Encode(providers),
       R"({"type":"providers","providers":[{"providerId":"p1","dialects":["openai","ollama-native"],)"
       R"x("label":"Ollama (127.0.0.1:11434)","models":[{"name":"a","loaded":true},{"name":"b"}]},)x"
       R"({"providerId":"p2","dialects":[],"label":"x","models":[]}]})"},
      {Encode(Providers{}), R"({"type":"providers","providers":[]})"},
      {Encode(resStart),
       R"({"type":"res_start","streamId":7,"status":200,"headers":{"B":"2","Content-Type":"text/event-stream"}})"},
      {Encode(bareResStart), R"({"type":"res_start","streamId":7,"status":502})"},
      {Encode(error), R"({"type":"error","streamId":9,"code":"overflow","message":"body queue full"})"},
      {Encode(bareError), R"({"type":"error","message":"boom"})"},
      {Encode(StreamRef{"res_end", 0}), R"({"type":"res_end","streamId":0})"},
      {Encode(Pong{}), R"({"type":"pong","ts":0})"},
      {Encode(Ping{.TS = -3}), R"({"type":"ping","ts":-3})"},
      {Encode(Bye{}), R"({"type":"bye"})"},
      {Encode(Bye{.Reason = "cli shutdown"}), R"({"type":"bye","reason":"cli shutdown"})"},
      {Encode(Envelope{"drain"}), R"({"type":"drain"})"},
      {Encode(ack),
       R"({"type":"hello_ack","publicUrl":"https://x.example/m","expiresAt":"2024-05-01T08:00:00Z","heartbeatIntervalMs":20000,"maxStreams":8})"},
      {Encode(HelloAck{}), R"({"type":"hello_ack"})"},
      {Encode(req),
       R"({"type":"req_start","streamId":4294967295,"method":"POST","path":"/v1/chat/completions?x=1",)"
       R"("headers":{"Accept":[],"X-B":["1","2"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Encodes a record, decodes the text and compares the two with the record's own equality. A failed
// ASSERT leaves just this helper, so the calling test goes on with its next message.
template <class T>
void expect_round_trip(const T& m) {
  auto back = Decode<T>(Encode(m));
  ASSERT_TRUE(back) << Encode(m) << ": " << back.error().message();
  EXPECT_EQ(*back, m) << Encode(m);
}

TEST(Messages, EveryMessageRoundTrips) {
  Hello hello;
  hello.MachineID = "id";
  // The quote and the newline must be escaped on the way out and restored on the way in.
  hello.MachineName = "n\"ame\n";
  hello.CLIVersion = "1.2.3";
  hello.OS = "linux";
  hello.Arch = "mips";
  hello.Hardware = sample_hardware();
  expect_round_trip(hello);

  HelloAck ack;
  ack.PublicURL = "https://u";
  // Whole seconds are needed here, since encoding drops the fraction and the record read back
  // would then differ.
  ack.ExpiresAt.At = Clock::time_point(std::chrono::seconds(1'800'000'000));
  ack.HeartbeatIntervalMs = 15000;
  ack.MetricsIntervalMs = 5000;
  ack.MaxStreams = 32;
  // 2^40 does not fit in 32 bits, so this fails if the limit is narrowed anywhere on the way.
  ack.MaxBodyBytes = 1LL << 40;
  expect_round_trip(ack);
  expect_round_trip(HelloAck{});

  expect_round_trip(Ping{.TS = 1'714'550'400'123});
  expect_round_trip(Pong{.TS = -1});
  expect_round_trip(Providers{.List = {{"p", {"gemini"}, "L", {{"m1", true}, {"m2", false}}}}});
  expect_round_trip(Providers{});

  Metrics m;
  m.TS = 42;
  m.CPUPercent = 99.9;
  m.LoadAvg = {0.01, 0.5, 12.25};
  // The largest uint64 has no exact double, so reading or writing it by way of floating point
  // would change it.
  m.RAMUsedBytes = 18'446'744'073'709'551'615ULL;
  m.RAMTotalBytes = 18'446'744'073'709'551'615ULL;
  m.GPUs = sample_hardware().GPUs;
  m.InFlight = 3;
  m.LoadedModels = {"a", "b"};
  m.TokensPerSec = 33.3;
  m.Health = "healthy";
  expect_round_trip(m);

  ReqStart req;
  req.StreamID = 1;
  req.ProviderID = "p";
  req.Method = "GET";
  req.Path = "/api/tags";
  // Covers one value, no values, and a list whose last value is empty. The three must stay
  // distinct: an empty list may not turn into a list with one empty string.
  req.Headers = {{"accept", {"application/json"}}, {"X-Empty", {}}, {"X-Many", {"a", "b", ""}}};
  expect_round_trip(req);

  ResStart res;
  res.StreamID = 2;
  res.Status = 404;
  res.Headers = {{"Content-Length", "0"}};
  expect_round_trip(res);

  // These three types share one record, so the type string itself has to survive the trip.
  for (auto type : {kTypeReqEnd, kTypeCancel, kTypeResEnd}) expect_round_trip(StreamRef{std::string(type), 77});
  expect_round_trip(ErrorMsg{.StreamID = 5, .Code = "upstream_timeout", .Message = "slow"});
  expect_round_trip(ErrorMsg{.Message = "warning"});
  expect_round_trip(Bye{.Reason = "drained"});
  expect_round_trip(Envelope{"expire"});
}

TEST(Messages, DecodeIgnoresUnknownMembersAndReadsAbsentOrNullAsEmpty) {
  // The unknown member holds nested JSON and must be skipped whole. providerId is null and path is
  // absent, and both read as empty strings.
  auto req = Decode<ReqStart>(R"({"type":"req_start","streamId":3,"extra":{"x":[1,2]},"providerId":null,"method":"GET"})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->StreamID, 3u);
  EXPECT_EQ(req->ProviderID, "");
  EXPECT_EQ(req->Method, "GET");
  EXPECT_EQ(req->Path, "");
  EXPECT_TRUE(req->Headers.empty());

  // Absent members do not take the record's defaults on receipt.
  auto hello = Decode<Hello>(R"({"machineId":"x"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Type, "");
  // A default Hello carries version 1, as the bareHello text above shows, so 0 here tells a
  // receiver that the sender gave no version.
  EXPECT_EQ(hello->ProtocolVersion, 0);
  EXPECT_TRUE(hello->Hardware.GPUs.empty());

  auto ack = Decode<HelloAck>(R"({"type":"hello_ack","expiresAt":null,"maxStreams":null})");
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->ExpiresAt.IsZero());
  EXPECT_EQ(ack->MaxStreams, 0);

  // A bare null is accepted as a message with nothing set, whereas an array in the same place is
  // refused.
  EXPECT_TRUE(Decode<Bye>("null"));
}

TEST(Messages, DecodeMatchesMemberNamesIgnoringCaseExactFirst) {
  // maxStreams appears twice, differing in case. The exact spelling wins with 2, although
  // MaxStreams with 9 comes later in the text.
  auto ack = Decode<HelloAck>(R"({"Type":"hello_ack","PUBLICURL":"u","heartbeatintervalms":7,"maxStreams":2,"MaxStreams":9})");
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->Type, "hello_ack");
  EXPECT_EQ(ack->PublicURL, "u");
  EXPECT_EQ(ack->HeartbeatIntervalMs, 7);
  EXPECT_EQ(ack->MaxStreams, 2);
}

// The decoding error of a message of type T, empty when it decodes.
template <class T>
Error decode_error(std::string_view text) {
  auto r = Decode<T>(text);
  return r ? Error{} : r.error();
}

TEST(Messages, DecodeRefusesWrongTypesAndOutOfRangeNumbers) {
  // 4294967296 is one past the uint32 limit and is reported as out of range, while 1.5 is reported
  // as the wrong type. Errors from inside the headers object gain the member name as a prefix,
  // which is why "headers" shows up twice when the value is an array.
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {R"({"streamId":-1})", R"(member "streamId": -1 is out of range for uint32)"},
      {R"({"streamId":4294967296})", R"(member "streamId": 4294967296 is out of range for uint32)"},
      {R"({"streamId":1.5})", R"(member "streamId": expected integer, got number)"},
      {R"({"streamId":"1"})", R"(member "streamId": expected integer, got string)"},
      {R"({"method":5})", R"(member "method": expected string, got number)"},
      {R"({"headers":{"A":"x","B":7}})", R"(member "headers": header "B": must be string or string array)"},
      {R"({"headers":[]})", R"(member "headers": headers: expected object, got array)"},
      {R"([1])", R"(expected object, got array)"},
  };
  for (const auto& c : cases) {
    auto r = Decode<ReqStart>(c.message);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The greatest accepted ID, one below the value refused in the table.
  auto max = Decode<ReqStart>(R"({"streamId":4294967295})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->StreamID, 4294967295u);

  // The integers here lie just outside their types: 2147483648 is 2^31 and 9223372036854775808 is
  // 2^63. Nested errors read from the outside in, with each level adding a member name or a
  // zero-based element index, so a bad name in the second GPU is reported under element 1.
  // Response headers take plain strings, so the list that a request header may hold is an error
  // there.
  struct Other {
    Error got;
    std::string error;
  } others[] = {
      {decode_error<HelloAck>(R"({"maxStreams":2147483648})"),
       R"(member "maxStreams": 2147483648 is out of range for int32)"},
      {decode_error<HelloAck>(R"({"expiresAt":true})"),
       R"(member "expiresAt": invalid timestamp "true")"},
      {decode_error<Ping>(R"({"ts":9223372036854775808})"),
       R"(member "ts": 9223372036854775808 is out of range for int64)"},
      {decode_error<Metrics>(R"({"ramTotalBytes":-1})"),
       R"(member "ramTotalBytes": -1 is out of range for uint64)"},
      // The JSON reader makes an infinity of 1e999, which JSON cannot write
      // back.
      {decode_error<Metrics>(R"({"cpuPercent":-1e999})"), R"(member "cpuPercent": expected finite number, got number)"},
      {decode_error<Metrics>(R"({"loadAvg":[1,1e999]})"),
       R"(member "loadAvg": element 1: expected finite number, got number)"},
      {decode_error<HelloAck>(R"({"expiresAt":1e999})"), R"(member "expiresAt": invalid timestamp "+Inf")"},
      {decode_error<Hello>(R"({"hardware":{"gpus":[{"name":"a"},{"name":1}]}})"),
       R"(member "hardware": member "gpus": element 1: member "name": expected string, got number)"},
      {decode_error<Providers>(R"({"providers":[{"models":[{"loaded":"yes"}]}]})"),
       R"(member "providers": element 0: member "models": element 0: member "loaded": expected boolean, got string)"},
      {decode_error<ResStart>(R"({"headers":{"A":["x"]}})"),
       R"(member "headers": key "A": expected string, got array)"},
  };
  for (const auto& o : others) EXPECT_EQ(o.got.message(), o.error);
}

TEST(Messages, DecodeReportsTheJSONReadersError) {
  // The text stops after the colon. The wording belongs to the JSON reader, so the test just
  // requires that there is some.
  auto r = Decode<Ping>("{\"type\":");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(Headers, DecodeTable) {
  // A string becomes a list of one, and an empty array a header with no values. Null becomes one
  // empty string, both as the whole value and inside an array. Names keep their case.
  auto h = DecodeHeaders(*json::parse(R"({"One":"a","Two":["b","c"],"None":[],"Null":null,"NullItem":["x",null],"mixed-Case":"k"})"));
  ASSERT_TRUE(h) << h.error().message();
  Headers want = {{"One", {"a"}},         {"Two", {"b", "c"}},       {"None", {}},
                  {"Null", {""}},         {"NullItem", {"x", ""}},   {"mixed-Case", {"k"}}};
  EXPECT_EQ(*h, want);

  // Null in place of the whole object means no headers, not an error.
  auto empty = DecodeHeaders(bj::value(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first entry puts a valid header ahead of the bad one, so the message has to name the
  // header at fault. A single wrong item spoils a whole array.
  for (const char* bad : {R"({"Ok":"x","X-Num":12})", R"({"X-Num":{"a":"b"}})", R"({"X-Num":["a",1]})",
                          R"({"X-Num":true})"}) {
    auto r = DecodeHeaders(*json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), R"(header "X-Num": must be string or string array)");
  }
}

TEST(PeekType, ReadsTheTypeOrSaysItIsMissing) {
  auto t = PeekType(R"({"streamId":1,"type":"req_start","headers":{"a":5}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "req_start");  // only the type is read: the bad headers do not matter

  // An empty type counts as missing, and so does a null message.
  for (const char* in : {R"({"type":""})", R"({"streamId":1})", "{}", "null"}) {
    auto r = PeekType(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "protocol: message without type") << in;
  }

  auto notJson = PeekType("hello");
  ASSERT_FALSE(notJson);
  // The parser's error must pass through unchanged; comparing with a direct parse avoids fixing
  // its wording here.
  EXPECT_EQ(notJson.error().message(), json::parse("hello").error().message());

  // PeekTypeValue takes JSON that is already parsed, so a caller holding the value need not parse
  // the text twice.
  auto parsed = json::parse(R"({"type":"ping","ts":1})");
  auto fromValue = PeekTypeValue(*parsed);
  ASSERT_TRUE(fromValue);
  EXPECT_EQ(*fromValue, "ping");
}

}  // namespace
}  // namespace harlune::protocol
