#include "net/acme/certificate_files.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto/keys.h"
#include "platform/crypto/x509.h"
#include "platform/encoding.h"
#include "platform/http/headers.h"

namespace hostdesk::net::acme {

namespace {

using platform::Bytes;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The next line of `text` from `pos` (without its LF and a CR before it).
std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line =
      text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The bytes of the first PEM block.
Result<Bytes> first_block(std::string_view text) {
  std::size_t pos = 0;
  bool begun = false;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    if (!line.starts_with(kBegin)) continue;
    const std::string_view rest = line.substr(kBegin.size());
    if (rest.size() < 5 || !rest.ends_with("-----")) return fail("malformed BEGIN line");
    begun = true;
    break;
  }
  if (!begun) return fail("no PEM block found");
  std::string base64;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    if (line.starts_with(kEnd)) {
      auto bytes = platform::base64_decode(base64);
      if (!bytes) return fail("invalid base64: " + bytes.error());
      return std::move(*bytes);
    }
    for (char c : line)
      if (c != ' ' && c != '\t') base64.push_back(c);
  }
  return fail("no END line");
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A key whose first block is PKCS#8 ("BEGIN PRIVATE KEY", as issued keys
// are written) through that form's own reader, in about half the time of the
// generic one (paid at every install); other forms, and a block that does
// not read, through the generic reader.
Result<platform::crypto::PrivateKey> read_private_key(std::string_view key_pem) {
  const auto begin = key_pem.find(kBegin);
  if (begin != std::string_view::npos && key_pem.substr(begin).starts_with("-----BEGIN PRIVATE KEY-----")) {
    if (auto der = first_block(key_pem.substr(begin)))
      if (auto key = platform::crypto::PrivateKey::from_pkcs8_der(*der)) return key;
  }
  return platform::crypto::PrivateKey::from_pem(key_pem);
}

// Whether `key_pem` holds the private key of the certificate `der`.
Result<void> check_key_matches(const Bytes& der, std::string_view key_pem) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  auto key = read_private_key(key_pem);
  if (!cert || !key) return fail("private key does not match the certificate");
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub == nullptr || EVP_PKEY_eq(pub, key->native()) != 1)
    return fail("private key does not match the certificate");
  return {};
}

}  // namespace

std::filesystem::path account_folder(const tls::CertificateJob& job) {
  return job.staging ? job.folder / kStagingFolder : job.folder;
}

std::filesystem::path host_folder(const tls::CertificateJob& job) {
  return account_folder(job) / tls::host_name(job.target);
}

Result<tls::ParsedCertificate> parse_pem(std::string_view chain_pem, std::string_view key_pem,
                                         std::string_view host) {
  auto der = first_block(chain_pem);
  if (!der) return fail("certificate PEM: " + der.error());
  auto info = platform::crypto::read_der_certificate(*der);
  if (!info) return fail("certificate DER: " + info.error());
  bool covered = false;
  for (const auto& n : info->dns_names) covered = covered || platform::http::iequals(n, host);
  if (!covered) return fail("certificate does not cover " + std::string(host));
  if (key_pem.find("PRIVATE KEY") == std::string_view::npos) return fail("private key PEM missing");
  if (auto k = check_key_matches(*der, key_pem); !k) return fail(k.error());

  tls::ParsedCertificate out;
  out.host = std::string(host);
  out.names.push_back(lower(host));
  for (const auto& n : info->dns_names)
    if (!platform::http::iequals(n, host)) out.names.push_back(lower(n));
  out.chain_pem = std::string(chain_pem);
  out.key_pem = std::string(key_pem);
  out.not_before = info->not_before;
  out.not_after = info->not_after;
  return out;
}

}  // namespace hostdesk::net::acme
