// What the server side of a WebSocket upgrade hands over: the connection
// and the upgrade request read from it. Internal to src/net.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "net/stream.hpp"
#include "net/websocket.hpp"

namespace harlune::net {

struct WebSocket::Upgrade {
  Upgrade(Stream s, boost::beast::http::request<boost::beast::http::empty_body> r)
      : stream(std::move(s)), request(std::move(r)) {}
  Stream stream;
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

}  // namespace harlune::net
