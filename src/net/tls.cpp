/*
 * Builds the TLS contexts for both roles and ties each client connection to the host it must
 * reach. Client contexts are shared through a cache keyed by the extra CA text, while each server
 * call loads its files anew. For a client stream, prepare_tls has to run before the handshake,
 * since it sets the name to verify and to send; tls_handshake_error then words a failure from the
 * same stream.
 */
#include "net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "net/io_error.hpp"

namespace harlune::net {

namespace {

Result<std::shared_ptr<ssl::context>> makeContext(const std::string& extraCaPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The excluded versions leave TLS 1.2 as the lowest one a connection can agree on.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return fail(io_error("tls configuration", ec));
  // Without this an OpenSSL client completes the handshake even when the certificate does not
  // verify.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(io_error("tls configuration", ec));
  // A machine without a readable system store can still reach servers signed
  // by the extra CAs, so a failure here is not fatal on its own.
  ctx->set_default_verify_paths(ec);
  if (!extraCaPem.empty()) {
    ctx->add_certificate_authority(asio::buffer(extraCaPem), ec);
    if (ec) return fail(io_error("add trusted certificates", ec));
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> tls_client_context(const std::string& extraCaPem) {
  static std::mutex mutex;
  // Weak pointers let a context go with its last user; a later call with the same text then finds
  // an expired entry and builds a new one.
  static std::map<std::string, std::weak_ptr<ssl::context>> cache;
  // Held while building too, so two simultaneous callers with the same text end up with one
  // context.
  std::lock_guard lock(mutex);
  if (auto found = cache.find(extraCaPem); found != cache.end()) {
    if (auto ctx = found->second.lock()) return ctx;
  }
  auto made = makeContext(extraCaPem);
  if (!made) return made;
  // Clears entries for CA texts no longer in use, which would otherwise pile up.
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  cache[extraCaPem] = *made;
  return made;
}

Result<std::shared_ptr<ssl::context>> tls_server_context(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (ec) return fail(io_error("tls configuration", ec));
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return fail(io_error("tls certificate " + certFile, ec));
  // Loaded after the certificate because OpenSSL compares a new key with a certificate of the same
  // type already present, so a mismatched pair fails here.
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail(io_error("tls key " + keyFile, ec));
  return ctx;
}

Error prepare_tls(TlsStream& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    // Certificates name addresses in IP entries; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      return Error::make("tls: cannot verify address " + host);
    }
    return {};
  }
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return Error::make("tls: cannot verify host " + host);
  }
  // Lets a server with several names choose the matching certificate.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Error::make("tls: cannot set server name " + host);
  }
  return {};
}

Error tls_handshake_error(TlsStream& stream, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  // The result stays X509_V_OK when the handshake broke for another reason, such as a reset
  // connection; ec then describes the failure.
  if (verify != X509_V_OK) {
    return Error::make(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  }
  return io_error("tls handshake", ec);
}

}  // namespace harlune::net
