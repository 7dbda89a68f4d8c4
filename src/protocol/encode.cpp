// Writing control messages. Each record becomes a JSON object whose members
// are added in the record's wire order; members marked "omitted when empty"
// are added only when they hold something.
#include "protocol/messages.hpp"

namespace harlune::protocol {

namespace {

// The JSON array holds its own copies of the strings, so it does not depend on `list` afterwards.
bj::array strings(const std::vector<std::string>& list) {
  bj::array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(bj::string_view(s));
  return out;
}

// Zero and empty fields are left out without loss, since the decoder leaves an absent member at
// zero or empty. An idle GPU therefore has no utilPercent, and a GPU with nothing set becomes {}.
bj::object gpu(const GPU& g) {
  bj::object o;
  if (!g.Name.empty()) o.emplace("name", g.Name);
  if (g.Util != 0) o.emplace("utilPercent", g.Util);
  if (g.VRAMUsedBytes != 0) o.emplace("vramUsedBytes", g.VRAMUsedBytes);
  if (g.VRAMTotalBytes != 0) o.emplace("vramTotalBytes", g.VRAMTotalBytes);
  return o;
}

// An empty list gives an empty array; whether the member is written at all is up to the caller.
// hardware always writes it, Metrics only when there are GPUs.
bj::array gpus(const std::vector<GPU>& list) {
  bj::array out;
  out.reserve(list.size());
  for (const auto& g : list) out.emplace_back(gpu(g));
  return out;
}

// Core count, RAM and GPU list are written even when zero or empty, so a machine without a GPU
// sends "gpus": []. Only the model name may be missing.
bj::object hardware(const Hardware& h) {
  bj::object o;
  o.emplace("cpuCores", h.CPUCores);
  if (!h.CPUModel.empty()) o.emplace("cpuModel", h.CPUModel);
  o.emplace("totalRamBytes", h.RAMTotalBytes);
  o.emplace("gpus", gpus(h.GPUs));
  return o;
}

bj::object provider(const Provider& p) {
  bj::object o;
  o.emplace("providerId", p.ProviderID);
  o.emplace("dialects", strings(p.Dialects));
  o.emplace("label", p.Label);
  bj::array models;
  models.reserve(p.Models.size());
  for (const auto& m : p.Models) {
    bj::object mo;
    mo.emplace("name", m.Name);
    // Written only when true: {"name": "m"} stands for a model that is not loaded, and the decoder
    // leaves the flag false.
    if (m.Loaded) mo.emplace("loaded", true);
    models.emplace_back(std::move(mo));
  }
  o.emplace("models", std::move(models));
  return o;
}

// Takes the finished object by rvalue and moves it into the value, so the tree is not copied
// before it is written. The object is spent afterwards, which is why each Encode calls this last.
std::string text(bj::object&& o) { return json::write(bj::value(std::move(o))); }

}  // namespace

std::string Encode(const Envelope& m) {
  bj::object o;
  o.emplace("type", m.Type);
  return text(std::move(o));
}

// "type" is written from the record's field as it stands, here and in the other writers, so a
// record that was decoded from a message without a type writes an empty one.
std::string Encode(const Hello& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("protocolVersion", m.ProtocolVersion);
  o.emplace("machineId", m.MachineID);
  o.emplace("machineName", m.MachineName);
  o.emplace("cliVersion", m.CLIVersion);
  o.emplace("os", m.OS);
  o.emplace("arch", m.Arch);
  o.emplace("hardware", hardware(m.Hardware));
  return text(std::move(o));
}

// The agent only reads hello_ack; its writer serves test servers.
std::string Encode(const HelloAck& m) {
  bj::object o;
  o.emplace("type", m.Type);
  if (!m.PublicURL.empty()) o.emplace("publicUrl", m.PublicURL);
  if (!m.ExpiresAt.IsZero()) o.emplace("expiresAt", EncodeTime(m.ExpiresAt));
  // A zero interval or limit is left out and reads back as 0, so on the wire "not set" and "zero"
  // are the same thing.
  if (m.HeartbeatIntervalMs != 0) o.emplace("heartbeatIntervalMs", m.HeartbeatIntervalMs);
  if (m.MetricsIntervalMs != 0) o.emplace("metricsIntervalMs", m.MetricsIntervalMs);
  if (m.MaxStreams != 0) o.emplace("maxStreams", m.MaxStreams);
  if (m.MaxBodyBytes != 0) o.emplace("maxBodyBytes", m.MaxBodyBytes);
  return text(std::move(o));
}

std::string Encode(const Ping& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("ts", m.TS);
  return text(std::move(o));
}

std::string Encode(const Pong& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("ts", m.TS);
  return text(std::move(o));
}

// The list is written even when empty: "providers": [] tells the reader that there are none,
// rather than leaving the member out.
std::string Encode(const Providers& m) {
  bj::object o;
  o.emplace("type", m.Type);
  bj::array list;
  list.reserve(m.List.size());
  for (const auto& p : m.List) list.emplace_back(provider(p));
  o.emplace("providers", std::move(list));
  return text(std::move(o));
}

std::string Encode(const Metrics& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("ts", m.TS);
  // The plain measurements are written even at 0, so an idle machine still reports cpuPercent 0.
  // Only the lists (load, GPUs, loaded models) are dropped when empty.
  o.emplace("cpuPercent", m.CPUPercent);
  if (!m.LoadAvg.empty()) {
    bj::array load;
    load.reserve(m.LoadAvg.size());
    for (double d : m.LoadAvg) load.emplace_back(d);
    o.emplace("loadAvg", std::move(load));
  }
  o.emplace("ramUsedBytes", m.RAMUsedBytes);
  o.emplace("ramTotalBytes", m.RAMTotalBytes);
  if (!m.GPUs.empty()) o.emplace("gpus", gpus(m.GPUs));
  o.emplace("inFlight", m.InFlight);
  if (!m.LoadedModels.empty()) o.emplace("loadedModels", strings(m.LoadedModels));
  o.emplace("tokensPerSec", m.TokensPerSec);
  o.emplace("health", m.Health);
  return text(std::move(o));
}

// The agent only reads req_start; its writer serves test servers.
std::string Encode(const ReqStart& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("streamId", m.StreamID);
  if (!m.ProviderID.empty()) o.emplace("providerId", m.ProviderID);
  o.emplace("method", m.Method);
  o.emplace("path", m.Path);
  if (!m.Headers.empty()) {
    bj::object headers;
    headers.reserve(m.Headers.size());
    // Each name maps to an array, even for a single value: {"Accept": ["text/html"]}. res_start
    // below writes a plain string per name instead, so the two forms are not interchangeable.
    for (const auto& [name, values] : m.Headers) headers.emplace(name, strings(values));
    o.emplace("headers", std::move(headers));
  }
  return text(std::move(o));
}

std::string Encode(const ResStart& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("streamId", m.StreamID);
  o.emplace("status", m.Status);
  if (!m.Headers.empty()) {
    // std::map keeps the names in byte order, the order dictionaries are written in.
    bj::object headers;
    headers.reserve(m.Headers.size());
    for (const auto& [name, value] : m.Headers) headers.emplace(name, value);
    o.emplace("headers", std::move(headers));
  }
  return text(std::move(o));
}

std::string Encode(const StreamRef& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("streamId", m.StreamID);
  return text(std::move(o));
}

// Stream id 0 stands for no particular stream and is left out, as is an empty code; the message is
// written even when empty.
std::string Encode(const ErrorMsg& m) {
  bj::object o;
  o.emplace("type", m.Type);
  if (m.StreamID != 0) o.emplace("streamId", m.StreamID);
  if (!m.Code.empty()) o.emplace("code", m.Code);
  o.emplace("message", m.Message);
  return text(std::move(o));
}

std::string Encode(const Bye& m) {
  bj::object o;
  o.emplace("type", m.Type);
  if (!m.Reason.empty()) o.emplace("reason", m.Reason);
  return text(std::move(o));
}

// Both numbers are always written. `bytes` is the amount given back by this message, the value
// ReceiveWindow::Taken returns, not a running total.
std::string Encode(const Credit& m) {
  bj::object o;
  o.emplace("type", m.Type);
  o.emplace("streamId", m.StreamID);
  o.emplace("bytes", m.Bytes);
  return text(std::move(o));
}

}  // namespace harlune::protocol
