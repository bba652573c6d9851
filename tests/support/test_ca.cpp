/*
 * Builds a self-signed P-256 authority with OpenSSL and signs leaf certificates with it. The
 * constructor makes the CA key and certificate and keeps both for the object's lifetime. issue()
 * turns a window relative to now into Unix seconds and hands over to issue_leaf(), which makes a
 * fresh key for each leaf and returns everything as PEM text. The steps that go through check()
 * throw std::runtime_error on failure.
 */
#include "support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace hostdesk::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text has to be copied before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what computed values need: "hash" reads the subject's public key, so that
  // must already be set, and "keyid" reads the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, std::chrono::seconds from, std::chrono::seconds life) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 DER bytes; a set bit would need a leading zero
  // byte to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(from.count()));
  // Both ends are offsets from now: from -1 h with life 24 h ends 23 h from now.
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>((from + life).count()));
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  return c;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, common_name, std::chrono::hours(-1), std::chrono::hours(24 * 30));
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves copy this identifier into their authority key identifier, so the CA must carry it
  // before it issues any.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates and extensions set above.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "CA signature");
  key_ = key;
  cert_ = cert;
  cert_pem_ = pem_of(cert);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

IssuedCert TestCa::issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                         std::chrono::seconds valid_from, std::chrono::seconds lifetime) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  LeafSpec spec;
  // The common name is the first DNS name, else the first IP address, else "leaf".
  spec.common_name = dns.empty() ? (ips.empty() ? "leaf" : ips.front()) : dns.front();
  spec.dns = dns;
  spec.ips = ips;
  spec.not_before = now + valid_from.count();
  spec.not_after = spec.not_before + lifetime.count();
  return issue_leaf(spec);
}

IssuedCert TestCa::issue_leaf(const LeafSpec& spec) const {
  const auto& dns = spec.dns;
  const auto& ips = spec.ips;
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = new_key();
  // The zero window is only a placeholder; the two lines below overwrite it with the spec's
  // absolute times.
  X509* cert = new_cert(key, spec.common_name, std::chrono::seconds(0), std::chrono::seconds(0));
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(spec.not_after));
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!san.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, san);
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "leaf signature");
  IssuedCert out;
  out.cert_pem = pem_of(cert);
  // The leaf comes first, as TLS expects a server's chain to start with its own certificate.
  out.chain_pem = out.cert_pem + cert_pem_;
  out.key_pem = pem_of(key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::filesystem::path TestCa::write_cert(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  auto p = dir / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << cert_pem_;
  return p;
}

}  // namespace hostdesk::test
