#pragma once
// The ACME client (RFC 8555) on libcurl and OpenSSL: the directory, nonces
// (one retry on badNonce, with the nonce of the failed answer), ES256
// signed requests ("jwk" for a new account, "kid" after), account creation
// and restore, orders, authorizations, challenges, finalisation with a new
// P-256 key and a CSR, and the certificate download (POST-as-GET).
//
// Every request is bounded: kRequestTimeout, kMaxDocumentBytes per answer,
// no redirects. Error texts never hold the account key or a request body.
//
// An Account is a handle shared by copies; it is used by one task at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/acme/documents.h"
#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::net::acme {

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// "account.json": the account URL, its key and where it lives.
struct AccountCredentials {
  std::string id;
  std::string key_pkcs8;  // PKCS#8 DER, base64url without padding
  std::optional<std::string> directory;
  std::optional<Directory> urls;
};

// The HTTPS client of the ACME requests, trusting `ca_file` when given;
// each request ends after `timeout` (tests shorten it).
Result<std::shared_ptr<platform::http::Client>> acme_http_client(
    const std::optional<std::string>& ca_file, std::chrono::milliseconds timeout = kRequestTimeout);

// An order with its URL, as last read from the authority.
struct OrderHandle {
  std::string url;
  Order order;
  // When the authority's last answer asked to wait (Retry-After).
  std::optional<platform::MonoTime> retry_after;
};

class Account {
 public:
  // Registers a new account with a new P-256 key: "contact" as given,
  // "termsOfServiceAgreed" true.
  static platform::Task<Result<std::pair<Account, AccountCredentials>>> create(
      std::shared_ptr<platform::http::Client> http, const platform::Clock& clock, std::string directory_url,
      std::vector<std::string> contact);
  // The account of a stored record: its directory fetched from "directory",
  // or taken from "urls" when that is none.
  static platform::Task<Result<Account>> restore(std::shared_ptr<platform::http::Client> http,
                                                 const platform::Clock& clock,
                                                 const AccountCredentials& credentials);

  // The account's status as the authority holds it ("valid", "deactivated",
  // "revoked"): a POST-as-GET of the account URL.
  platform::Task<Result<std::string>> status();
  // The problem type of the last answer this account's requests were
  // refused with, when that answer carried one.
  std::optional<std::string> last_problem_type() const;

  // Restored from a stored record (rather than registered by this process).
  bool restored() const;

  const std::string& id() const;
  const Directory& directory() const;
  // The account key's JWK thumbprint (RFC 7638).
  std::string thumbprint() const;

  // A new order with one "dns" identifier per name, in order.
  platform::Task<Result<OrderHandle>> new_order(const std::vector<std::string>& names);
  platform::Task<Result<Authorization>> authorization(const std::string& url);
  // Tells the authority the challenge can be validated ({} to its URL).
  platform::Task<Result<void>> challenge_ready(const std::string& url);
  // Reads the order again (POST-as-GET), keeping its Retry-After.
  platform::Task<Result<void>> refresh(OrderHandle& order);
  // Posts a CSR for `names` (subject empty, one DNS name each) signed by a
  // new P-256 key and keeps the answer in `order`; the key as PKCS#8 PEM.
  platform::Task<Result<std::string>> finalize(OrderHandle& order, const std::vector<std::string>& names);
  // The certificate chain at `url`, as raw bytes.
  platform::Task<Result<std::string>> download(const std::string& url);

  struct State;

 private:
  explicit Account(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace hostdesk::net::acme
