#include "tls/certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "platform/tls/context.h"

namespace hostdesk::tls {
namespace {

std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

Bio memory_bio(const std::string& s) { return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Chains and keys are read and checked here so each failure gets its own
// text; the server context takes what was read.
Result<std::vector<platform::tls::X509Ptr>> read_chain(const std::string& pem) {
  ERR_clear_error();
  Bio bio = memory_bio(pem);
  std::vector<platform::tls::X509Ptr> chain;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) chain.emplace_back(x);
  const unsigned long e = ERR_peek_last_error();
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
    return fail("certificate PEM: " + openssl_error_text());
  ERR_clear_error();
  if (chain.empty()) return fail("no certificate in PEM");
  return chain;
}

// A key whose first block is the usual PKCS#8 one ("BEGIN PRIVATE KEY"):
// its own reader names the key type to OpenSSL's decoders, which then try
// far fewer of themselves (about half the time of the generic reader, paid
// at every install). Other forms, and every failure, take the generic path
// and its texts.
platform::tls::PrivateKeyPtr read_pkcs8_key(const std::string& pem) {
  constexpr std::string_view kPkcs8 = "-----BEGIN PRIVATE KEY-----";
  const auto block = pem.find(kPkcs8);
  if (block == std::string::npos || pem.find("PRIVATE KEY-----") != block + kPkcs8.size() - 16) return nullptr;
  Bio bio = memory_bio(pem);
  PKCS8_PRIV_KEY_INFO* info = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
  platform::tls::PrivateKeyPtr key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  return key;
}

Result<platform::tls::PrivateKeyPtr> read_key(const std::string& pem) {
  // OpenSSL's decoders report an input without any key block as an
  // unsupported format; look for a block first.
  if (pem.find("PRIVATE KEY-----") == std::string::npos) return fail("no private key in PEM");
  ERR_clear_error();
  if (auto fast = read_pkcs8_key(pem)) return fast;
  Bio bio = memory_bio(pem);
  platform::tls::PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key) {
    ERR_clear_error();
    return key;
  }
  const unsigned long e = ERR_peek_last_error();
  if (e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    ERR_clear_error();
    return fail("no private key in PEM");
  }
  return fail("private key PEM: " + openssl_error_text());
}

}  // namespace

InstalledCertificate::InstalledCertificate(ParsedCertificate parsed, std::string fingerprint,
                                           std::shared_ptr<ServerConfig> server_config, bool staging)
    : host_(std::move(parsed.host)),
      names_(std::move(parsed.names)),
      chain_pem_(std::move(parsed.chain_pem)),
      key_pem_(std::move(parsed.key_pem)),
      fingerprint_(std::move(fingerprint)),
      server_config_(std::move(server_config)),
      not_before_(parsed.not_before),
      not_after_(parsed.not_after),
      staging_(staging) {}

std::shared_ptr<ServerConfig> InstalledCertificate::server_config_with_alpn(
    const std::vector<std::string>& protocols) const {
  std::lock_guard lock(alpn_mutex_);
  if (auto it = alpn_configs_.find(protocols); it != alpn_configs_.end()) return it->second;
  // Shares the chain and key already read; a failure here would be a fault of
  // the TLS stack, and the plain configuration is the safe answer.
  auto built = server_config_->with_alpn(protocols);
  auto cfg = built ? *built : server_config_;
  alpn_configs_.emplace(protocols, cfg);
  return cfg;
}

std::shared_ptr<const InstalledCertificate> CertificateCell::current() const {
  std::shared_lock lock(mutex_);
  return cert_;
}

std::shared_ptr<const InstalledCertificate> CertificateCell::replace(
    std::shared_ptr<const InstalledCertificate> cert) {
  std::unique_lock lock(mutex_);
  cert_.swap(cert);
  return cert;
}

Result<std::shared_ptr<ServerConfig>> build_server_config(const std::string& chain_pem,
                                                          const std::string& key_pem,
                                                          const std::vector<std::string>& alpn) {
  auto chain = read_chain(chain_pem);
  if (!chain) return std::unexpected(chain.error());
  auto key = read_key(key_pem);
  if (!key) return std::unexpected(key.error());
  auto built =
      platform::tls::ServerContext::from_parsed(std::move(*chain), std::move(*key), chain_pem, key_pem, alpn);
  if (!built) return fail("TLS certificate: " + built.error());
  return *built;
}

Result<bool> install_certificate(TlsState& state, const ParsedCertificate& parsed, bool staging) {
  std::string fingerprint = sha256_hex(parsed.chain_pem);
  auto config = build_server_config(parsed.chain_pem, parsed.key_pem);
  if (!config) return std::unexpected(config.error());
  if (auto cur = state.cell->current(); cur && cur->fingerprint() == fingerprint) return false;
  auto installed = std::make_shared<InstalledCertificate>(parsed, std::move(fingerprint), *config, staging);
  // The HTTPS listeners' variant is made here rather than by the first
  // handshake after the swap.
  static const std::vector<std::string> kHttp11 = {"http/1.1"};
  (void)installed->server_config_with_alpn(kHttp11);
  state.cell->replace(std::move(installed));
  return true;
}

std::shared_ptr<const InstalledCertificate> current_certificate(const TlsState& state) {
  return state.cell->current();
}

std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::int64_t unix_now(const platform::Clock& clock) {
  const auto s = clock.wall_unix();
  return s < 0 ? 0 : s;
}

std::int64_t renew_at(std::int64_t not_before, std::int64_t not_after) {
  return not_before + (not_after - not_before) / 2;
}

orchestrator::TlsStatus TlsState::status_copy() const {
  std::shared_lock lock(status_mutex);
  return status;
}

void write_status(TlsState& state, const std::function<void(orchestrator::TlsStatus&)>& change) {
  std::unique_lock lock(state.status_mutex);
  change(state.status);
  if (auto cert = state.cell->current()) {
    state.status.host = cert->host();
    state.status.not_after = cert->not_after();
    state.status.renew_at = renew_at(cert->not_before(), cert->not_after());
    state.status.staging = cert->staging();
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace hostdesk::tls
