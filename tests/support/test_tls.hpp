// TLS material made at test time with the OpenSSL API: a certificate
// authority and server certificates it signs. Nothing is read from files.
#pragma once

#include <string>
#include <vector>

namespace harlune::test {

// A certificate with its private key, both PEM.
struct TestIdentity {
  std::string certPem;
  std::string keyPem;
  bool empty() const { return certPem.empty(); }
};

class TestCa {
 public:
  // A new self-signed CA (EC P-256 key) with the given common name.
  static TestCa make(const std::string& commonName);

  // A server certificate signed by this CA, valid from an hour ago for a day,
  // with the given DNS names and IP addresses as subject alternative names.
  TestIdentity issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const;

  const std::string& cert_pem() const { return ca_.certPem; }

 private:
  TestIdentity ca_;
};

// The process's shared test CA and a server identity it signed for
// "localhost" and 127.0.0.1 (made once, on first use; thread-safe).
const TestCa& test_ca();
const TestIdentity& test_server_identity();

}  // namespace harlune::test
