/*
 * Reads certificates into CertificateInfo, and builds signing requests and certificates. Both
 * readers end in info_of, the PEM one after splitting the text into blocks. Both request builders
 * share csr_der, which, like issue_certificate_pem, turns names into a subject alternative name
 * string through san_value and lets OpenSSL parse that into an extension. Signing comes last in
 * both, since the signature covers every field and extension set before it. Failures come back as
 * a Result, usually carrying OpenSSL's error text.
 */
#include "platform/crypto/x509.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "platform/encoding.h"

namespace hostdesk::platform::crypto {

namespace {

// The free function is a template argument, so the deleter has no state and the unique_ptr stays
// as small as a raw pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
// Frees the extensions along with the stack, so whatever has been pushed belongs to it.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<std::int64_t> unix_time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test matters: ASN1_TIME_to_tm takes a null time as the current time and would
  // succeed.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail("invalid certificate time");
  // The fields are in UTC, so timegm is used; mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string common_name(X509_NAME* name) {
  // Starting from -1 finds the first common name; further ones are ignored. A subject without one
  // gives an empty string.
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts from whichever ASN.1 string type the certificate uses into a new UTF-8 buffer, freed
  // below.
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Result<CertificateInfo> info_of(X509* cert) {
  CertificateInfo info;
  auto nb = unix_time(X509_get0_notBefore(cert));
  auto na = unix_time(X509_get0_notAfter(cert));
  if (!nb) return fail(nb.error());
  if (!na) return fail(na.error());
  info.not_before = *nb;
  info.not_after = *na;
  info.subject_common_name = common_name(X509_get_subject_name(cert));
  // Null when the extension is absent or cannot be decoded; dns_names then stays empty and reading
  // goes on.
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      // IP addresses, e-mail addresses and other kinds of names are left out.
      if (gn->type != GEN_DNS) continue;
      const ASN1_STRING* s = gn->d.dNSName;
      // The length is passed because an ASN.1 string is counted, not ended by a zero byte.
      info.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len > 0) info.der.assign(der, der + len);
  OPENSSL_free(der);
  return info;
}

bool add_ext(X509V3_CTX* ctx, STACK_OF(X509_EXTENSION) * exts, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return false;
  // The stack takes over ext, so it is not freed here.
  sk_X509_EXTENSION_push(exts, ext);
  return true;
}

// "DNS:a,DNS:b,IP:1.2.3.4" for X509V3_EXT_conf_nid. Names with a comma or
// other separators cannot be expressed this way and are refused.
Result<std::string> san_value(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  // Names "a" and "b" with address "::1" give "DNS:a,DNS:b,IP:::1". Two empty lists give an empty
  // string, which issue_certificate_pem takes as no extension.
  std::string v;
  auto add = [&](std::string_view kind, const std::string& name) -> bool {
    // OpenSSL splits the value at commas, so a name such as "a,DNS:b" would otherwise turn into
    // two entries.
    if (name.empty() || name.find_first_of(",:\n\r ") != std::string::npos) return false;
    if (!v.empty()) v += ',';
    v += fmt::format("{}:{}", kind, name);
    return true;
  };
  for (const auto& d : dns)
    if (!add("DNS", d)) return fail(fmt::format("invalid DNS name {}", d));
  for (const auto& ip : ips) {
    // IPv6 addresses contain ':' but are fine after the "IP:" prefix.
    if (ip.empty() || ip.find_first_of(",\n\r ") != std::string::npos)
      return fail(fmt::format("invalid IP address {}", ip));
    if (!v.empty()) v += ',';
    v += "IP:" + ip;
  }
  return v;
}

}  // namespace

Result<CertificateInfo> read_der_certificate(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(openssl_error("invalid certificate"));
  return info_of(cert.get());
}

// Keeps the certificates in the order of the text. Text without any PEM block gives an empty list,
// not an error, but one malformed block or certificate fails the whole call.
Result<std::vector<CertificateInfo>> read_pem_certificates(std::string_view pem) {
  std::vector<CertificateInfo> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("out of memory");
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Only peeks, so that the error is still queued for openssl_error if this is not the normal
      // end.
      const unsigned long code = ERR_peek_last_error();
      // The normal end: no further BEGIN line.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return fail(openssl_error("invalid PEM"));
    }
    // Blocks with other labels, such as a private key stored beside its chain, are skipped.
    const bool is_cert = std::strcmp(name, "CERTIFICATE") == 0;
    Result<CertificateInfo> info = is_cert ? read_der_certificate({data, static_cast<std::size_t>(len)})
                                           : Result<CertificateInfo>(CertificateInfo{});
    // All three buffers belong to this loop pass and are freed before the error return below,
    // which would otherwise leak them. info holds its own copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!info) return fail(info.error());
    if (is_cert) out.push_back(std::move(*info));
  }
  return out;
}

std::string pem_encode(std::string_view label, ByteView der) {
  const std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    // append stops at the end of b64, so 100 characters give one line of 64 and one of 36.
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

namespace {

// Common code of both request builders; common_name decides whether the first DNS name is also put
// in the subject. The alternative names list every name either way.
Result<Bytes> csr_der(const PrivateKey& key, const std::vector<std::string>& dns_names, bool common_name) {
  if (dns_names.empty()) return fail("a certificate request needs at least one name");
  auto san = san_value(dns_names, {});
  if (!san) return fail(san.error());
  ReqPtr req(X509_REQ_new());
  // Version 0 is how the encoding writes version 1 of the request format.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail(openssl_error("CSR build failed"));
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The first -1 has OpenSSL measure the string; the last two arguments append the entry as a
  // component of its own.
  if (common_name && X509_NAME_add_entry_by_NID(
                         subject, NID_commonName, MBSTRING_UTF8,
                         reinterpret_cast<const unsigned char*>(dns_names.front().c_str()), -1, -1, 0) != 1)
    return fail(openssl_error("CSR build failed"));
  if (X509_REQ_set_pubkey(req.get(), key.native()) != 1) return fail(openssl_error("CSR build failed"));
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  X509V3_CTX ctx;
  // The extension values are complete in themselves, so no configuration database is attached.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  if (!exts || !add_ext(&ctx, exts.get(), NID_subject_alt_name, *san) ||
      X509_REQ_add_extensions(req.get(), exts.get()) != 1)
    return fail(openssl_error("CSR build failed"));
  // Returns the signature's size on success, hence the test for zero or less rather than for 1.
  if (X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0)
    return fail(openssl_error("CSR signing failed"));
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return fail(openssl_error("CSR encoding failed"));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<Bytes> build_csr_der(const PrivateKey& key, const std::vector<std::string>& dns_names) {
  return csr_der(key, dns_names, true);
}

// For a first name longer than 64 characters, OpenSSL's limit for a common name, build_csr_der
// fails while this form still works.
Result<Bytes> build_csr_der_without_subject(const PrivateKey& key,
                                            const std::vector<std::string>& dns_names) {
  return csr_der(key, dns_names, false);
}

// With an issuer certificate, its subject becomes the issuer name; without one, the new
// certificate names itself as issuer. For the signature to verify, issuer_key must be the issuer
// certificate's key, or the subject's own key when there is none.
Result<std::string> issue_certificate_pem(const CertificateSpec& spec, const PublicKey& subject,
                                          const PrivateKey& issuer_key,
                                          std::optional<std::string_view> issuer_cert_pem) {
  X509Ptr issuer;
  if (issuer_cert_pem) {
    BioPtr bio(BIO_new_mem_buf(issuer_cert_pem->data(), static_cast<int>(issuer_cert_pem->size())));
    issuer.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!issuer) return fail(openssl_error("invalid issuer certificate"));
  }
  auto san = san_value(spec.dns_names, spec.ip_addresses);
  if (!san) return fail(san.error());
  X509Ptr cert(X509_new());
  if (!cert) return fail("out of memory");
  // Version 2 encodes X.509 v3, the version that allows extensions. The public key must be set
  // before the extensions, because the subject key identifier is hashed from it.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), spec.serial) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(spec.not_before)) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(spec.not_after)) &&
            X509_set_pubkey(cert.get(), subject.native()) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                                        -1, 0) == 1;
  ok = ok && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : name) == 1;
  if (!ok) return fail(openssl_error("certificate build failed"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Tells the extension builder whose key identifier to copy and whose key to hash; a self-issued
  // certificate fills both roles.
  X509V3_set_ctx(&ctx, issuer ? issuer.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    const bool added = X509_add_ext(cert.get(), ext, -1) == 1;
    // X509_add_ext stores a copy, so the original is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return added;
  };
  // The && chain stops at the first extension that fails. "keyid:always" makes issuing fail if the
  // issuer certificate has no key identifier to copy.
  ok = add(NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
       add(NID_key_usage, spec.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                                     : "critical,digitalSignature,keyEncipherment") &&
       add(NID_subject_key_identifier, "hash") &&
       (!issuer || add(NID_authority_key_identifier, "keyid:always"));
  // Only end certificates are limited to TLS server and client use; a CA certificate gets no such
  // list.
  if (ok && !spec.is_ca) ok = add(NID_ext_key_usage, "serverAuth,clientAuth");
  if (ok && !san->empty()) ok = add(NID_subject_alt_name, *san);
  if (!ok) return fail(openssl_error("certificate extensions failed"));
  if (X509_sign(cert.get(), issuer_key.native(), EVP_sha256()) <= 0)
    return fail(openssl_error("certificate signing failed"));

  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1)
    return fail(openssl_error("certificate encoding failed"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace hostdesk::platform::crypto
