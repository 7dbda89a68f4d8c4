// TLS for the HTTP and WebSocket clients and for servers. Clients trust the
// system store plus optional extra CAs, speak TLS 1.2 or newer, send SNI and
// verify the certificate chain and the host name or IP address, always.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace harlune::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

using TlsStream = ssl::stream<asio::ip::tcp::socket>;

// A verifying client context trusting the system store and `extraCaPem`.
// Contexts are shared between clients with the same extra CAs, so the system
// store is loaded once per process rather than once per client.
Result<std::shared_ptr<ssl::context>> tls_client_context(const std::string& extraCaPem);

// A server context from PEM files: the certificate chain and its private
// key, TLS 1.2 or newer. Errors name the file that could not be used.
Result<std::shared_ptr<ssl::context>> tls_server_context(const std::string& certFile, const std::string& keyFile);

// Names the server for SNI and sets the name or address its certificate must
// carry. Call before the handshake.
Error prepare_tls(TlsStream& stream, const std::string& host);

// The words for a failed handshake: the verification failure when the chain
// or name was refused ("tls: failed to verify certificate: hostname
// mismatch"), the TLS error otherwise.
Error tls_handshake_error(TlsStream& stream, const boost::system::error_code& ec);

}  // namespace harlune::net
