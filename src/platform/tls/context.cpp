#include "platform/tls/context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace hostdesk::platform::tls {
namespace {

namespace ssl = boost::asio::ssl;

std::string wire_alpn(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void* arg) {
  const auto* ours = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  // Our order of preference decides, as long as the client offered it. A
  // client that offers protocols but none of ours is refused (the
  // no_application_protocol alert); one that offers none never gets here.
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                            static_cast<unsigned>(ours->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool key_parses(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return key != nullptr;
}

}  // namespace

std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

ServerContext::~ServerContext() = default;
ClientContext::~ClientContext() = default;

Result<std::shared_ptr<ServerContext>> ServerContext::from_pem(std::string chain_pem, std::string key_pem,
                                                               std::vector<std::string> alpn) {
  std::shared_ptr<ServerContext> out(new ServerContext());
  out->ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = out->ctx_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  out->ctx_->use_certificate_chain(boost::asio::buffer(chain_pem), ec);
  if (ec) return fail("The certificate chain could not be read: " + ec.message());
  if (!key_parses(key_pem)) return fail("The private key could not be read: " + openssl_error_text());
  out->ctx_->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("The private key does not match the certificate");
  }
  out->chain_pem_ = std::move(chain_pem);
  out->key_pem_ = std::move(key_pem);
  out->alpn_ = std::move(alpn);
  out->alpn_wire_ = wire_alpn(out->alpn_);
  if (!out->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &out->alpn_wire_);
  return out;
}

Result<std::shared_ptr<ServerContext>> ServerContext::with_alpn(std::vector<std::string> alpn) const {
  return from_pem(chain_pem_, key_pem_, std::move(alpn));
}

Result<std::shared_ptr<ClientContext>> ClientContext::create(const ClientOptions& options) {
  std::shared_ptr<ClientContext> out(new ClientContext());
  out->ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = out->ctx_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  boost::system::error_code ec;
  if (options.ca_file || options.ca_pem) {
    if (options.ca_file) {
      out->ctx_->load_verify_file(*options.ca_file, ec);
      if (ec) return fail("The CA file " + *options.ca_file + " could not be read: " + ec.message());
    }
    if (options.ca_pem) {
      out->ctx_->add_certificate_authority(boost::asio::buffer(*options.ca_pem), ec);
      if (ec) return fail("The CA certificate could not be read: " + ec.message());
    }
  } else {
    out->ctx_->set_default_verify_paths(ec);
    if (ec) return fail("The system's root certificates could not be loaded: " + ec.message());
  }
  out->ctx_->set_verify_mode(ssl::verify_peer, ec);
  const std::string wire = wire_alpn(options.alpn);
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return out;
}

Result<void> ClientContext::prepare(SSL* ssl, std::string_view host) const {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ec) {
    // An address: no SNI (names only), the certificate must list the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) return fail("Bad address " + h);
  } else {
    if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return fail("Bad host name " + h);
    if (X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) != 1) return fail("Bad host name " + h);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace hostdesk::platform::tls
