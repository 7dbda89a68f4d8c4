// Reading control messages. Absent and null members keep their empty value;
// unknown members are ignored; a present member of the wrong type, or a
// number that does not fit its field, fails the message with an error naming
// the member ("member \"streamId\": -1 is out of range for uint32").
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "protocol/messages.hpp"

namespace harlune::protocol {

namespace {

// Names only the kind of the value found, while out_of_range below prints the value itself, since
// there the kind was right and the number was not.
Error want(std::string_view what, const bj::value& got) {
  return Error::make("expected " + std::string(what) + ", got " + std::string(json::kind_name(got)));
}

Error out_of_range(const bj::value& got, std::string_view type) {
  return Error::make(json::write(got) + " is out of range for " + std::string(type));
}

// Reads one member value into a field. Each returns an empty Error on success.
Error read(const bj::value& v, std::string& out) {
  if (const bj::string* s = v.if_string()) {
    out.assign(s->data(), s->size());
    return {};
  }
  return want("string", v);
}

Error read(const bj::value& v, bool& out) {
  if (const bool* b = v.if_bool()) {
    out = *b;
    return {};
  }
  return want("boolean", v);
}

Error read(const bj::value& v, double& out) {
  // Integers are accepted too, so a percentage sent as 5 reads as 5.0. An integer beyond 2^53 may
  // be rounded to a nearby double.
  switch (v.kind()) {
    case bj::kind::int64: out = static_cast<double>(v.get_int64()); return {};
    case bj::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
    case bj::kind::double_:
      // NaN and the infinities have no JSON form to write back.
      if (!std::isfinite(v.get_double())) return want("finite number", v);
      out = v.get_double();
      return {};
    default: return want("number", v);
  }
}

// Integers must be written as integers: 1.5 or 1e3 in an integer member is
// refused, as is a value outside the field's range.
template <class Int>
Error read_int(const bj::value& v, Int& out, std::string_view typeName) {
  using L = std::numeric_limits<Int>;
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that. So
  // 4294967296 for a uint32 field takes this branch and is refused, being one above the maximum.
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    if constexpr (L::is_signed) {
      if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max())) {
        return out_of_range(v, typeName);
      }
    } else {
      // The sign is tested before the cast: -1 turned into a uint64 is 18446744073709551615, which
      // would pass the maximum check of a uint64 field.
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max())) return out_of_range(v, typeName);
    }
    out = static_cast<Int>(i);
    return {};
  }
  if (v.is_uint64()) {
    std::uint64_t u = v.get_uint64();
    // From parsed text only 9223372036854775808 and up get here, which an int64 field refuses. A
    // value built in code may hold a small number as uint64, so the range is compared instead of
    // refusing the kind outright.
    if (u > static_cast<std::uint64_t>(L::max())) return out_of_range(v, typeName);
    out = static_cast<Int>(u);
    return {};
  }
  return want("integer", v);
}

Error read(const bj::value& v, int& out) { return read_int(v, out, "int32"); }
Error read(const bj::value& v, std::int64_t& out) { return read_int(v, out, "int64"); }
Error read(const bj::value& v, std::uint32_t& out) { return read_int(v, out, "uint32"); }
Error read(const bj::value& v, std::uint64_t& out) { return read_int(v, out, "uint64"); }

// These must stand before the vector template: its call read(e, item) finds overloads of this
// unnamed namespace only if they were declared ahead of the template. A new record type used in a
// list needs its declaration here too.
Error read(const bj::value& v, GPU& out);
Error read(const bj::value& v, Hardware& out);
Error read(const bj::value& v, Model& out);
Error read(const bj::value& v, Provider& out);

// A null element keeps its place as a default item, so [0.5, null, 2] becomes 0.5, 0, 2. A bad
// element stops the loop with the earlier items already in `out`; DecodeValue then drops the whole
// record, so no caller of it sees the partial list.
template <class T>
Error read(const bj::value& v, std::vector<T>& out) {
  const bj::array* a = v.if_array();
  if (!a) return want("array", v);
  out.clear();
  out.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    T item{};
    const bj::value& e = (*a)[i];
    if (!e.is_null()) {
      if (Error err = read(e, item)) return wrap(err, "element " + std::to_string(i));
    }
    out.push_back(std::move(item));
  }
  return {};
}

// A null value keeps its key with an empty string, so {"a": null} still yields an entry for "a".
Error read(const bj::value& v, std::map<std::string, std::string>& out) {
  const bj::object* o = v.if_object();
  if (!o) return want("object", v);
  out.clear();
  for (const auto& m : *o) {
    std::string value;
    if (!m.value().is_null()) {
      if (Error err = read(m.value(), value)) return wrap(err, "key " + text::quote(m.key()));
    }
    out.insert_or_assign(std::string(m.key()), std::move(value));
  }
  return {};
}

Error read(const bj::value& v, Headers& out) {
  auto h = DecodeHeaders(v);
  if (!h) return h.error();
  out = std::move(*h);
  return {};
}

Error read(const bj::value& v, Time& out) {
  auto t = DecodeTime(v);
  if (!t) return t.error();
  out = *t;
  return {};
}

// The members of one object, read field by field. The first failure is kept
// and later reads do nothing.
class Members {
 public:
  // Only a reference is kept, so the object must outlive this reader.
  explicit Members(const bj::object& o) : o_(o) {}

  // The type of `field` picks the read overload. An absent member leaves the field untouched, so
  // whatever it held before the call is what absence means. Members are looked up by name, so
  // their order in the JSON does not matter; the order of the get calls decides only which of
  // several bad members is reported.
  template <class T>
  Members& get(std::string_view name, T& field) {
    if (err_) return *this;
    const bj::value* v = json::find(o_, name);
    if (!v) return *this;
    // Null counts as absent, except where the field's own decoder gives it
    // a meaning of its own.
    if constexpr (!std::is_same_v<T, Headers> && !std::is_same_v<T, Time>) {
      if (v->is_null()) return *this;
    }
    // Each level puts its own name in front, so a bad entry deep in a hello is reported by its
    // path: member "hardware", member "gpus", element 1, member "name", then the cause.
    if (Error e = read(*v, field)) err_ = wrap(e, "member " + text::quote(name));
    return *this;
  }

  Error error() const { return err_; }

 private:
  const bj::object& o_;
  Error err_;
};

// Static, because object_of hands out a pointer to it that is used after object_of has returned.
const bj::object& empty_object() {
  static const bj::object empty;
  return empty;
}

// Null counts as an object without members, so a message `null` decodes to a record of empty
// fields, and PeekTypeValue then refuses it for want of a type. On failure `out` is a null
// pointer, so callers test the Error before using it.
Error object_of(const bj::value& v, const bj::object*& out) {
  if (v.is_null()) {
    out = &empty_object();
    return {};
  }
  out = v.if_object();
  return out ? Error{} : want("object", v);
}

Error read(const bj::value& v, GPU& out) {
  const bj::object* o;
  if (Error e = object_of(v, o)) return e;
  // The temporary Members lives until the end of this statement; error() returns a copy, so the
  // result outlasts it.
  return Members(*o)
      .get("name", out.Name)
      .get("utilPercent", out.Util)
      .get("vramUsedBytes", out.VRAMUsedBytes)
      .get("vramTotalBytes", out.VRAMTotalBytes)
      .error();
}

Error read(const bj::value& v, Hardware& out) {
  const bj::object* o;
  if (Error e = object_of(v, o)) return e;
  return Members(*o)
      .get("cpuCores", out.CPUCores)
      .get("cpuModel", out.CPUModel)
      .get("totalRamBytes", out.RAMTotalBytes)
      .get("gpus", out.GPUs)
      .error();
}

Error read(const bj::value& v, Model& out) {
  const bj::object* o;
  if (Error e = object_of(v, o)) return e;
  return Members(*o).get("name", out.Name).get("loaded", out.Loaded).error();
}

Error read(const bj::value& v, Provider& out) {
  const bj::object* o;
  if (Error e = object_of(v, o)) return e;
  return Members(*o)
      .get("providerId", out.ProviderID)
      .get("dialects", out.Dialects)
      .get("label", out.Label)
      .get("models", out.Models)
      .error();
}

// The members of each message.
void members(Members& r, Envelope& m) { r.get("type", m.Type); }

// These overloads return nothing: a failure stays in `r` until DecodeValue asks for it.
void members(Members& r, Hello& m) {
  r.get("type", m.Type)
      .get("protocolVersion", m.ProtocolVersion)
      .get("machineId", m.MachineID)
      .get("machineName", m.MachineName)
      .get("cliVersion", m.CLIVersion)
      .get("os", m.OS)
      .get("arch", m.Arch)
      .get("hardware", m.Hardware);
}

// A null expiresAt still reaches DecodeTime, because Members passes null on for Time fields; for
// the numbers and the URL null is the same as absent.
void members(Members& r, HelloAck& m) {
  r.get("type", m.Type)
      .get("publicUrl", m.PublicURL)
      .get("expiresAt", m.ExpiresAt)
      .get("heartbeatIntervalMs", m.HeartbeatIntervalMs)
      .get("metricsIntervalMs", m.MetricsIntervalMs)
      .get("maxStreams", m.MaxStreams)
      .get("maxBodyBytes", m.MaxBodyBytes);
}

void members(Members& r, Ping& m) { r.get("type", m.Type).get("ts", m.TS); }
void members(Members& r, Pong& m) { r.get("type", m.Type).get("ts", m.TS); }
void members(Members& r, Providers& m) { r.get("type", m.Type).get("providers", m.List); }

void members(Members& r, Metrics& m) {
  r.get("type", m.Type)
      .get("ts", m.TS)
      .get("cpuPercent", m.CPUPercent)
      .get("loadAvg", m.LoadAvg)
      .get("ramUsedBytes", m.RAMUsedBytes)
      .get("ramTotalBytes", m.RAMTotalBytes)
      .get("gpus", m.GPUs)
      .get("inFlight", m.InFlight)
      .get("loadedModels", m.LoadedModels)
      .get("tokensPerSec", m.TokensPerSec)
      .get("health", m.Health);
}

void members(Members& r, ReqStart& m) {
  r.get("type", m.Type)
      .get("streamId", m.StreamID)
      .get("providerId", m.ProviderID)
      .get("method", m.Method)
      .get("path", m.Path)
      .get("headers", m.Headers);
}

void members(Members& r, ResStart& m) {
  r.get("type", m.Type).get("streamId", m.StreamID).get("status", m.Status).get("headers", m.Headers);
}

void members(Members& r, StreamRef& m) { r.get("type", m.Type).get("streamId", m.StreamID); }

// Without a streamId the field stays 0, which matches Encode: it leaves the member out when the id
// is 0.
void members(Members& r, ErrorMsg& m) {
  r.get("type", m.Type).get("streamId", m.StreamID).get("code", m.Code).get("message", m.Message);
}

void members(Members& r, Bye& m) { r.get("type", m.Type).get("reason", m.Reason); }

void members(Members& r, Credit& m) { r.get("type", m.Type).get("streamId", m.StreamID).get("bytes", m.Bytes); }

}  // namespace

// The "type" text is stored but not compared with T, so a ping decoded as a Pong succeeds. Callers
// choose T from PeekType or PeekTypeValue first.
template <class T>
Result<T> DecodeValue(const bj::value& value) {
  const bj::object* o;
  if (Error e = object_of(value, o)) return fail(e);
  // Fields the message leaves out stay empty: the record's own defaults
  // (such as its type name) are not filled in on receipt.
  T m{};
  m.Type.clear();
  // A hello without protocolVersion must read as 0, not as the version the record starts with, or
  // the receiver could not tell that it was left out.
  if constexpr (std::is_same_v<T, Hello>) m.ProtocolVersion = 0;
  Members r(*o);
  members(r, m);
  // A record with one bad member is dropped whole; the fields read before the failure are not
  // returned.
  if (Error e = r.error()) return fail(e);
  return m;
}

template <class T>
Result<T> Decode(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return DecodeValue<T>(*v);
}

// Reads the "type" member alone, so a message whose other members are bad still gives its type. A
// missing, null or empty type all end in the same error.
Result<std::string> PeekTypeValue(const bj::value& value) {
  auto env = DecodeValue<Envelope>(value);
  if (!env) return fail(env.error());
  if (env->Type.empty()) return fail(Error::make("protocol: message without type"));
  return std::move(env->Type);
}

// Parses the whole text just for the type. A caller that goes on to decode the message can parse
// once and use PeekTypeValue and DecodeValue on the same value.
Result<std::string> PeekType(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return PeekTypeValue(*v);
}

// The template bodies are visible only in this source file, so each message type has to be
// instantiated here for other sources to link. A new message needs a line below and a members
// overload above.
#define HARLUNE_PROTOCOL_DECODE(T)                     \
  template Result<T> DecodeValue<T>(const bj::value& value); \
  template Result<T> Decode<T>(std::string_view text);
HARLUNE_PROTOCOL_DECODE(Envelope)
HARLUNE_PROTOCOL_DECODE(Hello)
HARLUNE_PROTOCOL_DECODE(HelloAck)
HARLUNE_PROTOCOL_DECODE(Ping)
HARLUNE_PROTOCOL_DECODE(Pong)
HARLUNE_PROTOCOL_DECODE(Providers)
HARLUNE_PROTOCOL_DECODE(Metrics)
HARLUNE_PROTOCOL_DECODE(ReqStart)
HARLUNE_PROTOCOL_DECODE(ResStart)
HARLUNE_PROTOCOL_DECODE(StreamRef)
HARLUNE_PROTOCOL_DECODE(ErrorMsg)
HARLUNE_PROTOCOL_DECODE(Bye)
HARLUNE_PROTOCOL_DECODE(Credit)
#undef HARLUNE_PROTOCOL_DECODE

}  // namespace harlune::protocol
