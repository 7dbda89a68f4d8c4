// hello_ack: the server's limits and intervals, and the online report.
#include "discovery/manager.hpp"
#include "tunnel/chat.hpp"
#include "tunnel/session.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

asio::awaitable<void> session::onAck(const protocol::HelloAck& ack) {
  // Absent or non-positive values keep what the session has.
  if (ack.HeartbeatIntervalMs > 0) hbInterval = ack.HeartbeatIntervalMs;
  if (ack.MetricsIntervalMs > 0) metricsInterval = ack.MetricsIntervalMs;
  if (ack.MaxStreams > 0) maxStreams = ack.MaxStreams;
  const bool already = acked;
  acked = true;
  // The server's word on the expiry wins for the online report and later
  // checks; this connection keeps the cut-off it started with.
  if (!ack.ExpiresAt.IsZero() && c.anon) c.anon->ExpiresAt = ack.ExpiresAt;

  ui::OnlineInfo info;
  info.PublicURL = ack.PublicURL;
  info.Anonymous = c.Cfg.Token.empty();
  if (c.anon) {
    if (info.PublicURL.empty()) info.PublicURL = c.anon->PublicURL;
    if (c.anon->ExpiresAt.At) info.ExpiresAt = *c.anon->ExpiresAt.At;
    // The consumer token is shown once per session, on its first connection.
    if (!c.anonAnnounced) {
      info.ConsumerToken = c.anon->ConsumerToken;
      info.Resumed = c.anonResumed;
    }
  }
  if (c.ep) {
    info.Endpoint = c.ep->Slug;
    info.EndpointName = c.ep->Name;
    if (info.PublicURL.empty()) info.PublicURL = c.ep->URL;
  }
  if (!c.anon) {
    info.ChatURL = ChatURL(c.Cfg.AppURL, info.PublicURL, "", info.Endpoint);
  } else if (!info.ConsumerToken.empty()) {
    info.ChatURL = ChatURL(c.Cfg.AppURL, info.PublicURL, info.ConsumerToken, "");
  }

  if (already) co_return;  // a repeated ack only updates limits and expiry
  c.stats.SetState(kStateOnline);
  spawn(loops, providersLoop());
  spawn(loops, metricsLoop());
  c.UI->State("online", "");
  c.UI->Online(info);
  if (c.Discovery) c.UI->Providers(UIProviders(*c.Discovery->Providers()));
  c.anonAnnounced = c.anon.has_value();
  c.anonResumed = false;
}

}  // namespace harlune::tunnel
