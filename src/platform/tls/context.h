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

namespace hostdesk::platform::tls {

// A server context built from PEM text. Keeps its PEM so that a copy with
// another ALPN list can be made (the shared port's direct TLS path offers
// only "http/1.1").
class ServerContext {
 public:
  // `alpn`: protocols in order of preference; empty = no ALPN answer. A
  // client that offers ALPN but none of these fails the handshake; a client
  // that offers no ALPN at all is served.
  static Result<std::shared_ptr<ServerContext>> from_pem(std::string chain_pem, std::string key_pem,
                                                         std::vector<std::string> alpn = {});
  Result<std::shared_ptr<ServerContext>> with_alpn(std::vector<std::string> alpn) const;

  boost::asio::ssl::context& native() { return *ctx_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  const std::string& chain_pem() const { return chain_pem_; }

  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

 private:
  ServerContext() = default;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::string chain_pem_, key_pem_;
  std::vector<std::string> alpn_;
  std::string alpn_wire_;  // the list in wire form, read by the select callback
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
