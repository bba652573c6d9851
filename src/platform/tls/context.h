#pragma once
// TLS contexts: servers from a PEM chain and key with an ALPN choice, clients
// that verify the peer (system roots or a CA file) with SNI and a host check.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace hostdesk::platform::tls {

struct X509Free {
  void operator()(X509* x) const;
};
struct PrivateKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// A server's certificate chain and key with an ALPN choice.
//
// Building an OpenSSL context is slow, and a fresh one is slow again for its
// first handshakes, so contexts are not built per certificate: every
// ServerContext with the same ALPN list shares one long-lived OpenSSL context
// without a certificate, and each connection made from native() gets this
// context's chain and key through attach(). A new certificate therefore costs
// one parse of its PEM, and its ALPN variants share that parse.
class ServerContext {
 public:
  // `alpn`: protocols in order of preference; empty = no ALPN answer. A
  // client that offers ALPN but none of these fails the handshake; a client
  // that offers no ALPN at all is served.
  static Result<std::shared_ptr<ServerContext>> from_pem(std::string chain_pem, std::string key_pem,
                                                         std::vector<std::string> alpn = {});
  // From a chain already read (leaf first) and its key; the PEM texts are
  // kept for chain_pem().
  static Result<std::shared_ptr<ServerContext>> from_parsed(std::vector<X509Ptr> chain, PrivateKeyPtr key,
                                                            std::string chain_pem, std::string key_pem,
                                                            std::vector<std::string> alpn = {});
  // The same chain and key with another ALPN list (nothing is parsed again).
  Result<std::shared_ptr<ServerContext>> with_alpn(std::vector<std::string> alpn) const;

  // The shared OpenSSL context: a connection made from it has no
  // certificate until attach() gives it this one's.
  boost::asio::ssl::context& native();
  // Sets this context's chain and key on one connection, before its
  // handshake. Sessions are tied to the certificate, so a client never
  // resumes into a connection that serves another one.
  Result<void> attach(SSL* ssl) const;

  const std::vector<std::string>& alpn() const { return alpn_; }
  const std::string& chain_pem() const;

  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // Opaque outside context.cpp: the chain and key, and the OpenSSL context
  // shared by one ALPN list.
  struct Identity;
  struct Shared;

 private:
  ServerContext() = default;
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::string> alpn_;
};

struct ClientOptions {
  // Roots to trust instead of the system's: a PEM file, PEM text, or both.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_pem;
  std::vector<std::string> alpn;
};

class ClientContext {
 public:
  static Result<std::shared_ptr<ClientContext>> create(const ClientOptions& options = {});
  boost::asio::ssl::context& native() { return *ctx_; }

  // Readies one connection to `host` (name or IP literal): SNI for names and
  // verification of the certificate against the name or address.
  Result<void> prepare(SSL* ssl, std::string_view host) const;

  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

 private:
  ClientContext() = default;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

// The most recent OpenSSL error as text (and clears the queue).
std::string openssl_error_text();

}  // namespace hostdesk::platform::tls
