/*
 * Builds certificates and keys in memory with OpenSSL and hands them out as PEM text. Each
 * certificate is filled in first and signed last, because the signature covers the fields and
 * extensions set before it. A TestCa holds nothing but PEM, so issuing parses the CA's certificate
 * and key again, then signs a certificate for a fresh key. The wrapped steps throw on failure, and
 * smart pointers release the OpenSSL objects on the way out. One CA and one server identity are
 * kept for the whole process.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace harlune::test {

namespace {

// The free function is a template argument, so the deleter carries no state.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Test set-up cannot go on without its certificates: fail loudly.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

std::string pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into the string before
  // `bio` is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, which lets readKey load it
  // without a password callback.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

CertPtr readCert(const std::string& text) {
  // The BIO reads from `text` without copying it, so `text` must outlive `bio`, as it does here.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

KeyPtr readKey(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code whose keys to use: "hash" works on the subject's public
  // key, "keyid" takes the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy at the end of the list (-1), so this function still owns `ext` and
  // frees it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& commonName) {
  // Shared by CA and server certificates: the first gets 1000, the next 1001. Being atomic, it
  // gives distinct numbers to threads that issue at once.
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new());
  check(cert != nullptr, "new certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestCa TestCa::make(const std::string& commonName) {
  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), commonName);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() refers to this identifier through its "keyid" extension.
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, or 0 on failure, hence the test for more than 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  TestCa ca;
  ca.ca_ = TestIdentity{pem(cert.get()), pem(key.get())};
  return ca;
}

TestIdentity TestCa::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const {
  CertPtr caCert = readCert(ca_.certPem);
  KeyPtr caKey = readKey(ca_.keyPem);
  KeyPtr key = newKey();
  std::string commonName = !dnsNames.empty() ? dnsNames.front() : (!ipAddresses.empty() ? ipAddresses.front() : "test");
  CertPtr cert = newCert(key.get(), commonName);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign certificate");
  return TestIdentity{pem(cert.get()), pem(key.get())};
}

const TestCa& test_ca() {
  static const TestCa ca = TestCa::make("harlune test CA");
  return ca;
}

const TestIdentity& test_server_identity() {
  static const TestIdentity identity = test_ca().issue({"localhost"}, {"127.0.0.1"});
  return identity;
}

}  // namespace harlune::test
