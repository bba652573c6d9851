/*
 * Builds the server and client sides of TLS on OpenSSL through Asio. For a server, from_pem parses
 * the texts and hands them to from_parsed, which checks the key, keeps both and tries them on a
 * throwaway connection. The OpenSSL context comes from a process-wide cache keyed by ALPN list,
 * and attach() adds the certificate per connection. A client context holds the trust roots and the
 * ALPN offer; prepare() must name the expected host on each connection before its handshake.
 */
#include "platform/tls/context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace hostdesk::platform::tls {
namespace {

namespace ssl = boost::asio::ssl;

// Puts a length byte before each name: {"h2", "http/1.1"} becomes 02 "h2" 08 "http/1.1", 12 bytes.
// A name that is empty or longer than 255 does not fit this form and is skipped; if none is left,
// callers set up no ALPN.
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

}  // namespace

// Takes the oldest queued error and drops the rest, so a later failure is not reported with a
// stale text. OpenSSL keeps one queue per thread: call this on the thread that failed.
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void X509Free::operator()(X509* x) const { X509_free(x); }
void PrivateKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

// Shared by a context and its with_alpn() variants, and constant once from_parsed has filled it.
struct ServerContext::Identity {
  X509Ptr leaf;
  STACK_OF(X509)* intermediates = nullptr;
  PrivateKeyPtr key;
  // SHA-256 of the chain: the session id context of its connections.
  unsigned char session_context[SHA256_DIGEST_LENGTH] = {};
  std::string chain_pem, key_pem;

  // Frees the certificates along with the stack, which owns them.
  ~Identity() { sk_X509_pop_free(intermediates, X509_free); }
};

struct ServerContext::Shared {
  std::unique_ptr<ssl::context> ctx;
  std::string alpn_wire;  // the list in wire form, read by the select callback
};

namespace {

// The shared OpenSSL context of an ALPN list, built when the first context
// with that list appears and kept while any context uses it.
std::shared_ptr<ServerContext::Shared> shared_for(const std::vector<std::string>& alpn) {
  struct Cache {
    std::mutex mutex;
    // Weak, so the cache itself keeps no context alive; an expired entry is rebuilt in its slot.
    std::map<std::vector<std::string>, std::weak_ptr<ServerContext::Shared>> by_alpn;
  };
  // Never destroyed: contexts may still be released while the process exits.
  static Cache& cache = *new Cache;
  // Held during the build too, so two callers with the same new list do not both build one.
  std::lock_guard lock(cache.mutex);
  auto& slot = cache.by_alpn[alpn];
  if (auto live = slot.lock()) return live;
  auto shared = std::make_shared<ServerContext::Shared>();
  shared->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = shared->ctx->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  shared->alpn_wire = wire_alpn(alpn);
  // The callback keeps the address of alpn_wire, so the string must be final by now and live as
  // long as the context; both sit in one Shared. Without a callback, a client's ALPN offer is
  // ignored.
  if (!shared->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &shared->alpn_wire);
  slot = shared;
  return shared;
}

// The PEM reader reports running out of blocks as this error, so after at least one certificate it
// means a normal end.
bool is_end_of_pem(unsigned long e) {
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

}  // namespace

ServerContext::~ServerContext() = default;
// Defined here because deleting the Asio context needs its full type, which the header only
// declares.
ClientContext::~ClientContext() = default;

Result<std::shared_ptr<ServerContext>> ServerContext::from_pem(std::string chain_pem, std::string key_pem,
                                                               std::vector<std::string> alpn) {
  // Errors left by earlier calls would otherwise be taken for a parse failure below.
  ERR_clear_error();
  std::vector<X509Ptr> chain;
  {
    // The BIO reads the string in place, so it is freed before chain_pem is moved on.
    BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.emplace_back(x);
    BIO_free(bio);
  }
  const unsigned long e = ERR_peek_last_error();
  // Two good certificates followed by a damaged third fail here, instead of a chain of two being
  // served. The error was only peeked at, so its text is still in the queue.
  if (chain.empty() || (e != 0 && !is_end_of_pem(e)))
    return fail("The certificate chain could not be read: " + openssl_error_text());
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return fail("The private key could not be read: " + openssl_error_text());
  return from_parsed(std::move(chain), std::move(key), std::move(chain_pem), std::move(key_pem),
                     std::move(alpn));
}

Result<std::shared_ptr<ServerContext>> ServerContext::from_parsed(std::vector<X509Ptr> chain, PrivateKeyPtr key,
                                                                  std::string chain_pem, std::string key_pem,
                                                                  std::vector<std::string> alpn) {
  if (chain.empty() || !chain.front()) return fail("The certificate chain could not be read: no certificate");
  if (!key) return fail("The private key could not be read: no key");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("The private key does not match the certificate");
  }
  auto id = std::make_shared<Identity>();
  id->intermediates = sk_X509_new_null();
  if (id->intermediates == nullptr) return fail("The certificate chain could not be kept: out of memory");
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The stack owns a certificate only after a successful push, so the release comes after it; on
    // failure `chain` still frees it.
    if (sk_X509_push(id->intermediates, chain[i].get()) <= 0)
      return fail("The certificate chain could not be kept: out of memory");
    (void)chain[i].release();
  }
  id->leaf = std::move(chain.front());
  id->key = std::move(key);
  // Must run before chain_pem is moved away. It hashes the text, not the parsed certificates, so
  // callers of from_parsed must pass the text that belongs to the chain.
  EVP_Digest(chain_pem.data(), chain_pem.size(), id->session_context, nullptr, EVP_sha256(), nullptr);
  id->chain_pem = std::move(chain_pem);
  id->key_pem = std::move(key_pem);

  std::shared_ptr<ServerContext> out(new ServerContext());
  out->identity_ = std::move(id);
  out->shared_ = shared_for(alpn);
  out->alpn_ = std::move(alpn);
  // One trial connection applies the library's checks of the chain and key
  // (key sizes, signature strength) now rather than at the first client.
  SSL* trial = SSL_new(out->shared_->ctx->native_handle());
  if (trial == nullptr) return fail("The TLS context could not be used: " + openssl_error_text());
  auto attached = out->attach(trial);
  SSL_free(trial);
  if (!attached) return fail("The certificate cannot be served: " + attached.error());
  return out;
}

Result<std::shared_ptr<ServerContext>> ServerContext::with_alpn(std::vector<std::string> alpn) const {
  std::shared_ptr<ServerContext> out(new ServerContext());
  out->identity_ = identity_;
  // An unchanged list skips the cache and its lock. No trial connection is needed, as this
  // identity already passed one.
  out->shared_ = alpn == alpn_ ? shared_ : shared_for(alpn);
  out->alpn_ = std::move(alpn);
  return out;
}

boost::asio::ssl::context& ServerContext::native() { return *shared_->ctx; }

const std::string& ServerContext::chain_pem() const { return identity_->chain_pem; }

Result<void> ServerContext::attach(SSL* ssl) const {
  const Identity& id = *identity_;
  // The last argument, 1, replaces a certificate already set on the connection. OpenSSL takes its
  // own references, so `id` stays the owner of its copies.
  if (SSL_use_cert_and_key(ssl, id.leaf.get(), id.key.get(), id.intermediates, 1) != 1)
    return fail(openssl_error_text());
  if (SSL_set_session_id_context(ssl, id.session_context, sizeof id.session_context) != 1)
    return fail(openssl_error_text());
  return {};
}

Result<std::shared_ptr<ClientContext>> ClientContext::create(const ClientOptions& options) {
  std::shared_ptr<ClientContext> out(new ClientContext());
  out->ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = out->ctx_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  boost::system::error_code ec;
  // Given roots replace the system's; a file and a text together add up in one store.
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
  // With this mode a client handshake fails when the server's chain does not verify.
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
  // "[::1]" becomes "::1", the form the address parser takes.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  // Only the outcome matters: `ec` stays clear for an address and is set for a name.
  boost::asio::ip::make_address(h, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Refuses patterns such as "w*.example.com"; "*.example.com" still matches one label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ec) {
    // An address: no SNI (names only), the certificate must list the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) return fail("Bad address " + h);
  } else {
    if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return fail("Bad host name " + h);
    // Without the expected name, a valid certificate for some other host would pass.
    if (X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) != 1) return fail("Bad host name " + h);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace hostdesk::platform::tls
